#include "core/profiles/codex_metadata.h"

#include <chrono>
#include <utility>

#include "core/json/parse.h"
#include "core/process/env/child_run.h"

namespace qb::profiles::codex_metadata {
namespace {

using json::Json;

constexpr std::chrono::seconds kListingTimeout{30};

// The entry used when the installed Codex gives no template.
const Json& fallback_entry() {
  static const Json entry = Json::parse(R"({
    "slug": "", "display_name": "", "description": null, "default_reasoning_level": null,
    "supported_reasoning_levels": [], "shell_type": "default", "visibility": "none",
    "supported_in_api": true, "priority": 99, "additional_speed_tiers": [], "service_tiers": [],
    "default_service_tier": null, "availability_nux": null, "upgrade": null,
    "base_instructions": "", "supports_reasoning_summaries": false,
    "default_reasoning_summary": "auto", "support_verbosity": false, "default_verbosity": null,
    "apply_patch_tool_type": null, "web_search_tool_type": "text",
    "truncation_policy": {"mode": "bytes", "limit": 10000},
    "supports_parallel_tool_calls": false, "supports_image_detail_original": false,
    "context_window": null, "max_context_window": null, "auto_compact_token_limit": null,
    "effective_context_window_percent": 95, "experimental_supported_tools": [],
    "input_modalities": ["text"], "supports_search_tool": false
  })");
  return entry;
}

}  // namespace

std::optional<Json> model_entry_json(const CodexModelSpec& spec,
                                     const std::optional<Json>& template_entry) {
  Json entry = template_entry ? *template_entry : fallback_entry();
  if (!entry.is_object()) return std::nullopt;

  const Json window = spec.context_window ? Json(*spec.context_window) : Json(nullptr);
  Json modalities = Json::array({"text"});
  if (spec.capabilities.image_input) modalities.push_back("image");
  if (spec.capabilities.file_input) modalities.push_back("file");
  const bool search = spec.capabilities.web_search;

  for (const char* key : {"slug", "model", "id", "display_name", "displayName"}) {
    json::set_member(entry, key, spec.model_id);
  }
  json::set_member(entry, "description", spec.label + " " + spec.model_id);
  json::set_member(entry, "availability_nux", nullptr);
  json::set_member(entry, "upgrade", nullptr);
  json::set_member(entry, "additional_speed_tiers", Json::array());
  json::set_member(entry, "service_tiers", Json::array());
  for (const char* key :
       {"context_window", "contextWindow", "max_context_window", "maxContextWindow"}) {
    json::set_member(entry, key, window);
  }
  json::set_member(entry, "input_modalities", modalities);
  json::set_member(entry, "inputModalities", modalities);
  json::set_member(entry, "supports_search_tool", search);
  json::set_member(entry, "supportsSearchTool", search);
  return entry;
}

std::optional<Json> model_entry_json(const CodexModelSpec& spec) {
  return model_entry_json(spec, codex_model_template());
}

std::optional<std::string> model_catalog_json(std::span<const CodexModelSpec> specs,
                                              const std::optional<Json>& template_entry) {
  Json models = Json::array();
  for (const CodexModelSpec& spec : specs) {
    if (auto entry = model_entry_json(spec, template_entry)) models.push_back(std::move(*entry));
  }
  if (models.empty()) return std::nullopt;
  Json catalog = Json::object();
  catalog["models"] = std::move(models);
  return json::to_pretty(catalog);
}

std::optional<std::string> model_catalog_json(std::span<const CodexModelSpec> specs) {
  if (specs.empty()) return std::nullopt;  // no reason to ask Codex for a template
  return model_catalog_json(specs, codex_model_template());
}

std::optional<Json> template_from_model_listing(std::string_view output) {
  auto listing = json::parse(output);
  if (!listing) return std::nullopt;
  const Json* models = json::find_member(*listing, "models");
  if (models == nullptr || !models->is_array() || models->empty()) return std::nullopt;
  for (const Json& model : *models) {
    const Json* slug = json::find_member(model, "slug");
    if (slug != nullptr && slug->is_string() && *slug == "gpt-5.5") return model;
  }
  return models->front();
}

std::optional<Json> read_codex_model_template(process::env::EnvMap env) {
  auto run = process::env::run_child_blocking(
      {"codex", {"debug", "models", "--bundled"}, std::move(env), std::nullopt}, kListingTimeout);
  if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
  return template_from_model_listing(run->out);
}

const std::optional<Json>& codex_model_template() {
  static const std::optional<Json> kTemplate =
      read_codex_model_template(process::env::child_path());
  return kTemplate;
}

}  // namespace qb::profiles::codex_metadata
