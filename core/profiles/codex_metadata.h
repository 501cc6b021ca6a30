#pragma once

// The model catalog that Codex reads through its "model_catalog_json" setting: one full Codex
// model description per model of a profile. Each entry starts from the model entry that the
// installed Codex reports for one of its built-in models (the template, fetched at most once per
// process) or, without one, from a fixed fallback object; the model-specific keys are then set
// from the profile's model. Keys keep their place when set again; new keys go last.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/process/env/env.h"
#include "core/profiles/profile_models.h"

namespace qb::profiles::codex_metadata {

// One model to describe to Codex.
struct CodexModelSpec {
  std::string model_id;  // the name Codex sends in its requests
  std::string label;     // display text put before the id in the description
  std::optional<std::uint64_t> context_window;
  ContentCapabilities capabilities;
};

// The entry of one model built on `template_entry` (the fallback object when none); none when the
// template is present but not a JSON object.
std::optional<json::Json> model_entry_json(const CodexModelSpec& spec,
                                           const std::optional<json::Json>& template_entry);

// The same on the installed Codex's template (codex_model_template).
std::optional<json::Json> model_entry_json(const CodexModelSpec& spec);

// {"models": [entries in the given order]} as pretty JSON text without a final line feed, leaving
// out specs that yield no entry; none when no entry remains (an empty list included).
std::optional<std::string> model_catalog_json(std::span<const CodexModelSpec> specs,
                                              const std::optional<json::Json>& template_entry);

// The same on the installed Codex's template (codex_model_template).
std::optional<std::string> model_catalog_json(std::span<const CodexModelSpec> specs);

// The template chosen from the standard output of "codex debug models --bundled": the first
// element of its "models" array whose "slug" is the string "gpt-5.5", else the first element;
// none when the output is not JSON or has no non-empty "models" array.
std::optional<json::Json> template_from_model_listing(std::string_view output);

// Runs "codex debug models --bundled" (the program found on the PATH of `env`, which is the
// child's whole environment) and reads its output with template_from_model_listing; none when it
// cannot start, exits unsuccessfully or does not finish within 30 seconds. Blocks the caller.
std::optional<json::Json> read_codex_model_template(process::env::EnvMap env);

// read_codex_model_template with the child environment, run once per process on first use and
// kept, also when absent; concurrent first callers wait for that one run. Blocking on first use.
const std::optional<json::Json>& codex_model_template();

}  // namespace qb::profiles::codex_metadata
