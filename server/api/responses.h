#pragma once

// Response bodies of the local web API. Each record is written as one compact JSON object with
// its keys in a fixed order; an absent optional value is written as null or left out, per key as
// noted; maps are written with their keys in ascending byte order.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_state/launcher_prefs.h"
#include "core/json/json.h"
#include "core/profiles/connection.h"

namespace qb::web_server::api {

// The error of a body that holds a path which is not valid UTF-8.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

struct ServiceHealthResponse {
  bool ok = true;
  std::string service;
  std::string version;
};

struct ServiceInfoResponse {
  std::string service;
  std::string version;
  std::uint16_t port = 0;
  std::string mode;
  std::string auth_mode;
  std::string data_dir;
  std::string settings_path;
  std::string web_dist_path;
  bool host_search_available = false;
  bool replace_provider_web_search = false;
};

struct AgentPreferenceView {
  std::optional<std::string> profile_id;       // left out when absent
  std::optional<std::string> workspace;        // left out when absent
  std::optional<std::string> executable_path;  // left out when absent
  agent_state::AgentLaunchArgs launch_args;    // left out when both lists are empty
};

struct LauncherPreferencesResponse {
  std::string selected_agent;
  std::string default_agent;
  std::optional<std::string> default_profile_id;  // null when absent
  std::vector<std::string> enabled_agents;
  std::map<std::string, AgentPreferenceView> agent_preferences;
  bool local_agent_api_enabled = false;
  std::vector<std::string> local_agent_api_agents;
  // profile id -> agent id -> connection
  std::map<std::string, std::map<std::string, profiles::ProfileConnectionPreference>>
      profile_connections;
};

struct EnvVarEntry {
  std::string key;
  std::string value;
};

struct LaunchDisplay {
  std::string title;
};

struct LauncherPlanResponse {
  std::string launch_id;
  std::string agent_id;
  std::optional<std::string> profile_id;  // null when absent
  std::string launch_target;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVarEntry> env;
  std::string cwd;
  std::optional<std::string> resume_session_id;  // null when absent
  bool native_execution = false;
  LaunchDisplay display;
};

struct WorkspaceItem {
  std::string path;
  bool is_default = false;
  bool is_builtin = false;
};

struct WorkspacesResponse {
  std::vector<WorkspaceItem> workspaces;
  std::string default_workspace;
};

struct WorkspaceCreateResponse {
  WorkspaceItem workspace;
  std::vector<WorkspaceItem> workspaces;
  std::string default_workspace;
};

struct ProfileListTarget {
  std::string id;
  std::string label;
  std::string api_type;
  std::optional<std::string> bridge_target_api_type;  // null when absent
};

struct ProfileListItem {
  std::string id;
  std::string label;
  std::string provider;
  std::vector<ProfileListTarget> launch_targets;
};

struct ChatUploadResponse {
  std::string id;
  std::string name;
  std::string mime_type;
  std::uint64_t size = 0;
  std::string uri;
};

struct PreviewListItem {
  std::string slug;
  std::filesystem::path id;
  std::filesystem::path workspace;
  std::string title;
  std::string kind;
  std::optional<std::uint16_t> port;                 // null when absent
  std::optional<std::string> share_id;               // null when absent
  std::optional<std::string> share_code;             // null when absent
  std::optional<std::uint64_t> share_expires_at_ms;  // null when absent
  std::uint64_t created_at_ms = 0;
};

struct PreviewsResponse {
  std::vector<PreviewListItem> previews;
  std::optional<std::string> tunnel_url;  // null when absent
};

struct SessionCreatedResponse {
  std::string session_id;
  std::string tool;  // the session's PTY tool name, e.g. "claude"
  std::uint64_t created_at = 0;
  std::optional<std::string> project_path;   // null when absent
  std::optional<std::string> profile_id;     // null when absent
  std::optional<std::string> profile_label;  // null when absent
  std::optional<std::string> launch_target;  // null when absent
};

struct WorkspaceThreadInitResponse {
  std::string thread_id;
  std::string chat_id;
  std::string agent_id;
  std::optional<std::string> profile_id;  // null when absent
  std::optional<std::string> session_id;  // null when absent
  std::string workspace;
};

struct TmuxSessionsResponse {
  bool available = false;
  std::vector<std::string> sessions;
};

struct LaunchSessionInfo {
  std::string agent_id;
  std::string host_agent_id;
  std::optional<std::string> host_profile_id;      // left out when absent
  std::optional<std::string> host_profile_label;   // left out when absent
  std::optional<std::string> host_provider;        // left out when absent
  std::optional<std::string> host_provider_label;  // left out when absent
  std::string session_id;
  std::string title;
  std::string workspace;
  std::uint64_t updated_at = 0;
  std::string short_id;
  bool archived = false;
  bool active = false;
  std::optional<std::string> thread_id;  // left out when absent
};

struct ChannelsSyncResponse {
  std::vector<std::string> registered;
  std::vector<std::string> restarted;
  std::vector<std::string> started;
  std::vector<std::string> stopped;
  std::vector<std::string> missing;
};

struct PreviewBootstrapItem {
  std::string slug;
  std::string title;
  std::string workspace;
  std::string kind;
  std::string src;
};

struct PreviewBootstrapResponse {
  std::string selected_slug;
  std::vector<PreviewBootstrapItem> previews;
};

// JSON values of the records. Only the preview list records can fail (a path that is not valid
// UTF-8 fails with kInvalidPathText).
json::Json to_json(const ServiceHealthResponse& body);
json::Json to_json(const ServiceInfoResponse& body);
json::Json to_json(const AgentPreferenceView& body);
json::Json to_json(const LauncherPreferencesResponse& body);
json::Json to_json(const EnvVarEntry& body);
json::Json to_json(const LaunchDisplay& body);
json::Json to_json(const LauncherPlanResponse& body);
json::Json to_json(const WorkspaceItem& body);
json::Json to_json(const WorkspacesResponse& body);
json::Json to_json(const WorkspaceCreateResponse& body);
json::Json to_json(const ProfileListTarget& body);
json::Json to_json(const ProfileListItem& body);
json::Json to_json(const ChatUploadResponse& body);
std::expected<json::Json, std::string> to_json(const PreviewListItem& body);
std::expected<json::Json, std::string> to_json(const PreviewsResponse& body);
json::Json to_json(const SessionCreatedResponse& body);
json::Json to_json(const WorkspaceThreadInitResponse& body);
json::Json to_json(const TmuxSessionsResponse& body);
json::Json to_json(const LaunchSessionInfo& body);
json::Json to_json(const ChannelsSyncResponse& body);
json::Json to_json(const PreviewBootstrapItem& body);
json::Json to_json(const PreviewBootstrapResponse& body);

// Appends the record's compact JSON text to `out`. On failure nothing is appended.
template <class Body>
std::expected<void, std::string> write_json(const Body& body, std::string& out) {
  auto value = to_json(body);
  if constexpr (std::is_same_v<decltype(value), json::Json>) {
    out += json::to_compact(value);
    return {};
  } else {
    if (!value) return std::unexpected(value.error());
    out += json::to_compact(*value);
    return {};
  }
}

// A list body: a JSON array of the records in the given order; fails as a whole.
template <class Body>
std::expected<void, std::string> write_json(const std::vector<Body>& bodies, std::string& out) {
  json::Json array = json::Json::array();
  for (const auto& body : bodies) {
    auto value = to_json(body);
    if constexpr (std::is_same_v<decltype(value), json::Json>) {
      array.push_back(std::move(value));
    } else {
      if (!value) return std::unexpected(value.error());
      array.push_back(*std::move(value));
    }
  }
  out += json::to_compact(array);
  return {};
}

}  // namespace qb::web_server::api
