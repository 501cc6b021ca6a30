/*
 * Gives a Codex launch its model metadata by turning one catalog entry, built from the rendered
 * variables, into config overrides and a pending settings file. The file is only queued here and
 * reaches the disk when write_settings_files runs, so the path placed in the arguments must be the
 * one that writer will build. A missing model, label or catalog is no error: the step ends in
 * success with nothing appended.
 */
#include "core/profiles/render_codex_catalog.h"

#include "core/profiles/codex_metadata.h"
#include "core/profiles/render_files.h"
#include "core/text/unicode.h"

namespace qb::profiles::render {

namespace {

// An empty value counts as missing. The returned view points into vars, so it is valid only while
// that entry lives unchanged.
std::optional<std::string_view> present(const TemplateVars& vars, std::string_view name) {
  auto it = vars.find(name);
  if (it == vars.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string codex_model_catalog_file_name(std::string_view model) {
  return "codex-model-catalog-" +
         (model.empty() ? std::string("model") : sanitize_id_segment(model)) + ".json";
}

RenderResult<void> render_codex_model_catalog(std::string_view profile_id,
                                              std::string_view agent_id, const TemplateVars& vars,
                                              const ContentCapabilities& capabilities,
                                              std::optional<std::uint64_t> context_window,
                                              std::vector<SettingsFile>& settings_files,
                                              std::vector<std::string>& args) {
  if (agent_id != "codex" && agent_id != "codex-desktop") return {};
  const auto model = present(vars, "model");
  const auto label = present(vars, "provider_label");
  if (!model || !label) return {};
  const codex_metadata::CodexModelEntry entry{context_window, std::string(*model),
                                              std::string(*label), capabilities};
  const std::span entries(&entry, 1);
  auto catalog = codex_metadata::model_catalog_json(entries);
  if (!catalog) return {};
  if (const auto provider_id = present(vars, "provider_id")) {
    if (auto models = codex_metadata::provider_models_toml(entries)) {
      push_config_override(args, "model_providers." + std::string(*provider_id) + ".models",
                           *models);
    }
  }
  const std::string file_name = codex_model_catalog_file_name(*model);
  if (auto checked = validate_rel_path(file_name); !checked) return checked;
  // This is the same join write_settings_files makes, state directory plus relative name. Changing
  // one side alone would leave the override pointing at a file that is not there.
  const std::string path = text::path_display(profile_state_dir(profile_id) / file_name);
  push_config_override(args, "model_catalog_json", toml_quote(path));
  settings_files.push_back({file_name, std::move(*catalog)});
  return {};
}

}  // namespace qb::profiles::render
