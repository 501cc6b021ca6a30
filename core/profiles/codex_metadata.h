#pragma once

// What Codex is told about a profile's models: the model catalog file (one full Codex model
// description per model, started from the model template of the installed Codex CLI or from
// built-in defaults) and the TOML model list of a provider override.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/profiles/catalog.h"

namespace qb::profiles::codex_metadata {

// One model as the Codex outputs see it.
struct CodexModelEntry {
  std::optional<std::uint64_t> context_window;
  std::string model;
  std::string label;
  ContentCapabilities capabilities;
};

// How long `codex debug models --bundled` may run before it is killed.
inline constexpr std::chrono::seconds kTemplateTimeout{20};

// The model entry of the installed Codex CLI's built-in list (`codex debug models --bundled`,
// run once per process on the child PATH): the element with slug "gpt-5.5", else the first.
// None when the program is missing, fails or prints nothing usable.
const std::optional<json::Json>& codex_model_template();

// The template in the output of that command.
std::optional<json::Json> template_from_output(std::string_view output);

// One Codex model description built on `templ` (the fallback object when absent); none when the
// template is not an object.
std::optional<json::Json> model_entry_json(const CodexModelEntry& entry,
                                           const std::optional<json::Json>& templ);

// model_entry_json on the Codex model template.
std::optional<json::Json> model_entry_json(const CodexModelEntry& entry);

// {"models":[...]} pretty-printed, the entries that could be built in order; none when none.
std::optional<std::string> model_catalog_json(std::span<const CodexModelEntry> entries);
std::optional<std::string> model_catalog_json(std::span<const CodexModelEntry> entries,
                                              const std::optional<json::Json>& templ);

// The TOML array of inline tables for the "models" override; none for an empty list.
std::optional<std::string> provider_models_toml(std::span<const CodexModelEntry> entries);

}  // namespace qb::profiles::codex_metadata
