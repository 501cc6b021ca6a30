#pragma once

// The launcher preferences as the HTTP API reads and changes them: the preferences document and
// the checked changes behind each launcher endpoint. Blocking (settings.json and the profile
// files): run on the blocking-work pool. Every change answers the document read after it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/preferences/launcher.h"
#include "core/profiles/connection.h"
#include "server/api/profile_lookup.h"
#include "server/api/responses.h"

namespace qb::server::api::launcher {

using PrefsResult = std::expected<LauncherPreferencesResponse, ApiError>;

// The catalog id of the agent (trimmed, case ignored, aliases found); 400 "unknown agent:
// '<id as sent>'".
std::expected<std::string, ApiError> require_known_agent(std::string_view agent_id);

// The document from settings.json and the profile files as they are now. Never fails.
LauncherPreferencesResponse preferences_view();

PrefsResult change_default_agent(std::string_view agent_id, std::optional<std::string> profile_id);
PrefsResult change_agent_profile(std::string_view agent_id, std::optional<std::string> profile_id);
PrefsResult change_agent_workspace(std::string_view agent_id, std::string_view workspace);
PrefsResult change_agent_launch_args(std::string_view agent_id,
                                     agents::preferences::AgentLaunchArgs launch_args);
PrefsResult change_selected_agent(std::string_view agent_id);
PrefsResult change_local_agent_api(bool enabled);
PrefsResult change_local_agent_api_agent(std::string_view agent_id, bool enabled);
PrefsResult change_profile_connection(const std::string& profile_id, std::string_view agent_id,
                                      const profiles::ProfileConnectionPreference& preference);

}  // namespace qb::server::api::launcher
