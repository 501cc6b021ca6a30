#pragma once

// The model side of a direct Codex launch: the model catalog file in the profile's state folder
// with the "model_catalog_json" override that points at it, and the provider's "models" list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/profiles/render.h"

namespace qb::profiles::render {

// "codex-model-catalog-" + the model id sanitized like an id segment ("model" when empty) +
// ".json".
std::string codex_model_catalog_file_name(std::string_view model);

// For "codex" and "codex-desktop" with a "model" and a "provider_label" variable: appends the
// "model_providers.<provider id>.models" override (when "provider_id" is set), the
// "model_catalog_json" override and the catalog file. Other agents: nothing.
RenderResult<void> render_codex_model_catalog(std::string_view profile_id,
                                              std::string_view agent_id, const TemplateVars& vars,
                                              const ContentCapabilities& capabilities,
                                              std::optional<std::uint64_t> context_window,
                                              std::vector<SettingsFile>& settings_files,
                                              std::vector<std::string>& args);

}  // namespace qb::profiles::render
