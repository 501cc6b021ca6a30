#include "core/profiles/codex_metadata.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <vector>

#include "core/json/parse.h"
#include "core/process/env/child_run.h"
#include "core/process/env/env.h"
#include "core/toml/value.h"

namespace qb::profiles::codex_metadata {

namespace {

json::Json fallback_entry() {
  json::Json o = json::Json::object();
  o["slug"] = "";
  o["display_name"] = "";
  o["description"] = nullptr;
  o["default_reasoning_level"] = nullptr;
  o["supported_reasoning_levels"] = json::Json::array();
  o["shell_type"] = "default";
  o["visibility"] = "none";
  o["supported_in_api"] = true;
  o["priority"] = 99;
  o["additional_speed_tiers"] = json::Json::array();
  o["service_tiers"] = json::Json::array();
  o["default_service_tier"] = nullptr;
  o["availability_nux"] = nullptr;
  o["upgrade"] = nullptr;
  o["base_instructions"] = "";
  o["supports_reasoning_summaries"] = false;
  o["default_reasoning_summary"] = "auto";
  o["support_verbosity"] = false;
  o["default_verbosity"] = nullptr;
  o["apply_patch_tool_type"] = nullptr;
  o["web_search_tool_type"] = "text";
  o["truncation_policy"] = {{"mode", "bytes"}, {"limit", 10000}};
  o["supports_parallel_tool_calls"] = false;
  o["supports_image_detail_original"] = false;
  o["context_window"] = nullptr;
  o["max_context_window"] = nullptr;
  o["auto_compact_token_limit"] = nullptr;
  o["effective_context_window_percent"] = 95;
  o["experimental_supported_tools"] = json::Json::array();
  o["input_modalities"] = json::Json::array({"text"});
  o["supports_search_tool"] = false;
  return o;
}

std::vector<std::string> modalities(const ContentCapabilities& caps) {
  std::vector<std::string> out{"text"};
  if (caps.image_input) out.emplace_back("image");
  if (caps.file_input) out.emplace_back("file");
  return out;
}

// A TOML integer of the context window, capped at the largest signed 64-bit integer.
std::string toml_window(std::uint64_t window) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::to_string(std::min(window, kMax));
}

}  // namespace

std::optional<json::Json> template_from_output(std::string_view output) {
  auto parsed = json::parse(output);
  if (!parsed) return std::nullopt;
  const json::Json* models = json::find_member(*parsed, "models");
  if (!models || !models->is_array() || models->empty()) return std::nullopt;
  for (const auto& model : *models) {
    const json::Json* slug = json::find_member(model, "slug");
    if (slug && slug->is_string() && slug->get_ref<const std::string&>() == "gpt-5.5") {
      return model;
    }
  }
  return models->front();
}

const std::optional<json::Json>& codex_model_template() {
  static std::once_flag once;
  static std::optional<json::Json> templ;
  std::call_once(once, [] {
    process::env::ChildSpec spec;
    spec.program = "codex";
    spec.args = {"debug", "models", "--bundled"};
    spec.env = process::env::child_path();
    auto ran = process::env::run_child_blocking(
        std::move(spec), std::chrono::duration_cast<std::chrono::milliseconds>(kTemplateTimeout));
    if (ran && !ran->timed_out && ran->exit_code == 0) templ = template_from_output(ran->out);
  });
  return templ;
}

std::optional<json::Json> model_entry_json(const CodexModelEntry& entry,
                                           const std::optional<json::Json>& templ) {
  json::Json o = templ ? *templ : fallback_entry();
  if (!o.is_object()) return std::nullopt;
  const json::Json window =
      entry.context_window ? json::Json(*entry.context_window) : json::Json(nullptr);
  const json::Json inputs = modalities(entry.capabilities);
  const bool search = entry.capabilities.web_search;
  for (const char* key : {"slug", "model", "id", "display_name", "displayName"}) {
    json::set_member(o, key, entry.model);
  }
  json::set_member(o, "description", entry.label + " " + entry.model);
  json::set_member(o, "availability_nux", nullptr);
  json::set_member(o, "upgrade", nullptr);
  json::set_member(o, "additional_speed_tiers", json::Json::array());
  json::set_member(o, "service_tiers", json::Json::array());
  for (const char* key :
       {"context_window", "contextWindow", "max_context_window", "maxContextWindow"}) {
    json::set_member(o, key, window);
  }
  json::set_member(o, "input_modalities", inputs);
  json::set_member(o, "inputModalities", inputs);
  json::set_member(o, "supports_search_tool", search);
  json::set_member(o, "supportsSearchTool", search);
  return o;
}

std::optional<json::Json> model_entry_json(const CodexModelEntry& entry) {
  return model_entry_json(entry, codex_model_template());
}

std::optional<std::string> model_catalog_json(std::span<const CodexModelEntry> entries,
                                              const std::optional<json::Json>& templ) {
  json::Json models = json::Json::array();
  for (const auto& entry : entries) {
    if (auto built = model_entry_json(entry, templ)) models.push_back(std::move(*built));
  }
  if (models.empty()) return std::nullopt;
  json::Json catalog = json::Json::object();
  catalog["models"] = std::move(models);
  return json::to_pretty(catalog);
}

std::optional<std::string> model_catalog_json(std::span<const CodexModelEntry> entries) {
  if (entries.empty()) return std::nullopt;  // no entry: the Codex CLI is not asked
  return model_catalog_json(entries, codex_model_template());
}

std::optional<std::string> provider_models_toml(std::span<const CodexModelEntry> entries) {
  if (entries.empty()) return std::nullopt;
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CodexModelEntry& e = entries[i];
    const std::string id = toml::toml_basic_string(e.model);
    std::string inputs = "[";
    const auto names = modalities(e.capabilities);
    for (std::size_t n = 0; n < names.size(); ++n) {
      inputs += (n ? ", " : "") + toml::toml_basic_string(names[n]);
    }
    inputs += "]";
    const char* search = e.capabilities.web_search ? "true" : "false";
    out += i ? ", { " : "{ ";
    out += fmt::format("model = {0}, id = {0}, display_name = {0}, displayName = {0}, ", id);
    if (e.context_window) {
      out += fmt::format(
          "context_window = {0}, contextWindow = {0}, max_context_window = {0}, "
          "maxContextWindow = {0}, ",
          toml_window(*e.context_window));
    }
    out += fmt::format(
        "input_modalities = {0}, inputModalities = {0}, supports_search_tool = {1}, "
        "supportsSearchTool = {1} }}",
        inputs, search);
  }
  out += "]";
  return out;
}

}  // namespace qb::profiles::codex_metadata
