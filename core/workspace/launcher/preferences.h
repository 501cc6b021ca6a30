#pragma once

// The launcher preferences as the window and the HTTP API show and change them: the preferences
// document (the launcher's choices in settings.json, the agents' preferences and the profiles'
// agent connections) and the checked changes behind each of their commands. Blocking
// (settings.json and the profile files): run on the blocking-work pool. Every change answers the
// document read after it.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/agents/preferences/launcher.h"
#include "core/errors/error.h"
#include "core/errors/kind_error.h"
#include "core/json/record.h"
#include "core/json/record_extras.h"
#include "core/profiles/connection.h"

namespace qb::workspace::launcher {

struct AgentPreferenceView {
  std::optional<std::string> profile_id;
  std::optional<std::string> workspace;
  std::optional<std::string> executable_path;
  agents::preferences::AgentLaunchArgs launch_args;
};

// The preferences document.
struct LauncherPreferencesResponse {
  std::string selected_agent;
  std::string default_agent;
  std::optional<std::string> default_profile_id;
  std::vector<std::string> enabled_agents;
  std::map<std::string, AgentPreferenceView> agent_preferences;
  bool local_agent_api_enabled = false;
  std::vector<std::string> local_agent_api_agents;
  // profile id -> agent id -> connection
  std::map<std::string, std::map<std::string, ::qb::profiles::ProfileConnectionPreference>>
      profile_connections;
};

// Why a change was not made.
enum class PreferencesFailure {
  Refused,          // the change asks for what cannot be (an unknown agent, a profile that
                    // cannot launch the agent, a folder that is not one...)
  ProfileNotFound,  // "profile '<id>' not found"
  Failed,           // settings.json or the profile file could not be read or written
};
using PreferencesError = errors::KindError<PreferencesFailure>;
static_assert(errors::Error<PreferencesError>);

using PrefsResult = std::expected<LauncherPreferencesResponse, PreferencesError>;

// The catalog id of the agent (trimmed, case ignored, aliases found); Refused "unknown agent:
// '<id as sent>'".
std::expected<std::string, PreferencesError> require_known_agent(std::string_view agent_id);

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
PrefsResult change_profile_connection(
    const std::string& profile_id, std::string_view agent_id,
    const ::qb::profiles::ProfileConnectionPreference& preference);

}  // namespace qb::workspace::launcher

namespace qb::json {

template <>
struct Describe<workspace::launcher::AgentPreferenceView> {
  using R = workspace::launcher::AgentPreferenceView;
  static constexpr std::string_view name = "AgentPreferenceView";
  static constexpr auto fields = std::tuple{
      optional_field("profileId", &R::profile_id),
      optional_field("workspace", &R::workspace),
      optional_field("executablePath", &R::executable_path),
      default_field("launchArgs", &R::launch_args, WriteWhen::NotEmpty),
  };
};

template <>
struct Describe<workspace::launcher::LauncherPreferencesResponse> {
  using R = workspace::launcher::LauncherPreferencesResponse;
  static constexpr std::string_view name = "LauncherPreferencesResponse";
  static constexpr auto fields = std::tuple{
      field("selectedAgent", &R::selected_agent),
      field("defaultAgent", &R::default_agent),
      optional_field("defaultProfileId", &R::default_profile_id, Absent::Null),
      field("enabledAgents", &R::enabled_agents),
      field("agentPreferences", &R::agent_preferences),
      field("localAgentApiEnabled", &R::local_agent_api_enabled),
      field("localAgentApiAgents", &R::local_agent_api_agents),
      field("profileConnections", &R::profile_connections),
  };
};

}  // namespace qb::json
