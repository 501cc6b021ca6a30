#pragma once

// The launcher views the window shows: the whole preference view, the workspace choices of an
// agent, and the short form of a session id. Blocking: they read settings.json, the profile
// files and PATH afresh.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace qb::desktop::profiles {

// The preference view: terminal, options, workspace, workspaceOptions, selectedAgent,
// agentPreferences, defaultAgent, defaultProfileId, enabledAgents, defaultProfiles,
// compatibilityBridge, localAgentApiEnabled, localAgentApiAgents, profileConnections.
json::Json launcher_preferences();

// The workspace choices: the roots (the built-in workspaces folder as "Default workspace"), each
// once, then the agent's own workspace (else the default workspace) as "selected" when it is an
// existing folder not listed yet.
json::Json launcher_workspaces(std::optional<std::string> agent_id);

// The first 8 characters (not bytes) of a session id; all of it when shorter.
std::string session_short_id(std::string_view session_id);

}  // namespace qb::desktop::profiles
