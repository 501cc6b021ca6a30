/*
 * Turns response records into JSON values, with one to_json overload per record type and a few
 * helpers for lists, optional values and paths. A record that holds other records calls their
 * overloads, so a nested answer is built from the inside out. The key names are literals here and
 * often differ in style from the members they are read from. The overloads for a preview and for a
 * list of previews return std::expected, since a path may not be valid UTF-8; the others have no
 * way to report a failure. Nothing is shared between calls, and the records are only read.
 */
#include "server/api/responses.h"

#include "core/text/unicode.h"

namespace qb::web_server::api {

using json::Json;

namespace {

// Starting from Json::array() matters for an empty list: it is written as [], whereas a default
// Json would stay null.
Json strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Only presence decides: an empty string or a zero that is present is written as itself, and null
// means that no value was set. Use it where the key must always appear.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// T needs an overload that returns a plain Json. The preview item's overload returns
// std::expected, so the list of previews runs its own loop instead.
template <class T>
Json array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Checks the bytes before they enter a Json string, because JSON text has to be valid Unicode
// while a POSIX file name may hold almost any bytes. Binding native() to a std::string relies on a
// platform whose paths are made of char.
std::expected<std::string, std::string> path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!text::is_valid_utf8(bytes)) return std::unexpected(std::string(kInvalidPathText));
  return bytes;
}

}  // namespace

Json to_json(const ServiceHealthResponse& body) {
  Json out = Json::object();
  out["ok"] = body.ok;
  out["service"] = body.service;
  out["version"] = body.version;
  return out;
}

Json to_json(const ServiceInfoResponse& body) {
  Json out = Json::object();
  out["service"] = body.service;
  out["version"] = body.version;
  out["port"] = body.port;
  out["mode"] = body.mode;
  out["auth_mode"] = body.auth_mode;
  out["data_dir"] = body.data_dir;
  out["settings_path"] = body.settings_path;
  out["web_dist_path"] = body.web_dist_path;
  out["host_search_available"] = body.host_search_available;
  out["replace_provider_web_search"] = body.replace_provider_web_search;
  return out;
}

// Absent settings are left out rather than written as null, so a view with nothing set becomes {}.
Json to_json(const AgentPreferenceView& body) {
  Json out = Json::object();
  if (body.profile_id) out["profileId"] = *body.profile_id;
  if (body.workspace) out["workspace"] = *body.workspace;
  if (body.executable_path) out["executablePath"] = *body.executable_path;
  // Two levels of checks keep empty objects and lists out. With only terminal arguments set,
  // launchArgs holds "terminal" and no "acp"; with neither set, the launchArgs key itself is
  // missing.
  if (!body.launch_args.empty()) {
    Json args = Json::object();
    if (!body.launch_args.terminal.empty()) args["terminal"] = strings(body.launch_args.terminal);
    if (!body.launch_args.acp.empty()) args["acp"] = strings(body.launch_args.acp);
    out["launchArgs"] = std::move(args);
  }
  return out;
}

// Unlike the per-agent views nested in it, this object always has all its keys: a missing default
// profile is null, and empty maps are written as {}.
Json to_json(const LauncherPreferencesResponse& body) {
  Json out = Json::object();
  out["selectedAgent"] = body.selected_agent;
  out["defaultAgent"] = body.default_agent;
  out["defaultProfileId"] = or_null(body.default_profile_id);
  out["enabledAgents"] = strings(body.enabled_agents);
  Json prefs = Json::object();
  for (const auto& [agent, view] : body.agent_preferences) prefs[agent] = to_json(view);
  out["agentPreferences"] = std::move(prefs);
  out["localAgentApiEnabled"] = body.local_agent_api_enabled;
  out["localAgentApiAgents"] = strings(body.local_agent_api_agents);
  Json connections = Json::object();
  // Two nested maps become two nested objects, with the profile as the outer key and the agent as
  // the inner one. The innermost value is written by the profiles namespace's own to_json.
  for (const auto& [profile, agents] : body.profile_connections) {
    Json inner = Json::object();
    for (const auto& [agent, pref] : agents) inner[agent] = profiles::to_json(pref);
    connections[profile] = std::move(inner);
  }
  out["profileConnections"] = std::move(connections);
  return out;
}

Json to_json(const EnvVarEntry& body) {
  Json out = Json::object();
  out["key"] = body.key;
  out["value"] = body.value;
  return out;
}

Json to_json(const LaunchDisplay& body) {
  Json out = Json::object();
  out["title"] = body.title;
  return out;
}

// The arguments stay separate strings in a list next to the command, so an argument with spaces
// needs no quoting. The environment is a list of key and value objects, which keeps the order of
// the entries.
Json to_json(const LauncherPlanResponse& body) {
  Json out = Json::object();
  out["launchId"] = body.launch_id;
  out["agentId"] = body.agent_id;
  out["profileId"] = or_null(body.profile_id);
  out["launchTarget"] = body.launch_target;
  out["command"] = body.command;
  out["args"] = strings(body.args);
  out["env"] = array_of(body.env);
  out["cwd"] = body.cwd;
  out["resumeSessionId"] = or_null(body.resume_session_id);
  out["nativeExecution"] = body.native_execution;
  out["display"] = to_json(body.display);
  return out;
}

Json to_json(const WorkspaceItem& body) {
  Json out = Json::object();
  out["path"] = body.path;
  out["is_default"] = body.is_default;
  out["is_builtin"] = body.is_builtin;
  return out;
}

Json to_json(const WorkspacesResponse& body) {
  Json out = Json::object();
  out["workspaces"] = array_of(body.workspaces);
  out["default_workspace"] = body.default_workspace;
  return out;
}

// Carries the single workspace as well as the whole list, so a client can refresh its list from
// this one answer.
Json to_json(const WorkspaceCreateResponse& body) {
  Json out = Json::object();
  out["workspace"] = to_json(body.workspace);
  out["workspaces"] = array_of(body.workspaces);
  out["default_workspace"] = body.default_workspace;
  return out;
}

// The bridge key is always present, so a client can test it for null without checking whether it
// exists.
Json to_json(const ProfileListTarget& body) {
  Json out = Json::object();
  out["id"] = body.id;
  out["label"] = body.label;
  out["api_type"] = body.api_type;
  out["bridge_target_api_type"] = or_null(body.bridge_target_api_type);
  return out;
}

Json to_json(const ProfileListItem& body) {
  Json out = Json::object();
  out["id"] = body.id;
  out["label"] = body.label;
  out["provider"] = body.provider;
  out["launch_targets"] = array_of(body.launch_targets);
  return out;
}

Json to_json(const ChatUploadResponse& body) {
  Json out = Json::object();
  out["id"] = body.id;
  out["name"] = body.name;
  out["mime_type"] = body.mime_type;
  out["size"] = body.size;
  out["uri"] = body.uri;
  return out;
}

// Both paths are checked before the object is started, so a failure returns only the error text
// and no half-built value. The id is checked first, so its error is the one reported when both are
// bad.
std::expected<Json, std::string> to_json(const PreviewListItem& body) {
  auto id = path_text(body.id);
  if (!id) return std::unexpected(id.error());
  auto workspace = path_text(body.workspace);
  if (!workspace) return std::unexpected(workspace.error());
  Json out = Json::object();
  out["slug"] = body.slug;
  out["id"] = *id;
  out["workspace"] = *workspace;
  out["title"] = body.title;
  out["kind"] = body.kind;
  out["port"] = or_null(body.port);
  out["share_id"] = or_null(body.share_id);
  out["share_code"] = or_null(body.share_code);
  out["share_expires_at_ms"] = or_null(body.share_expires_at_ms);
  out["created_at_ms"] = body.created_at_ms;
  return out;
}

// A single bad path fails the whole answer: with three previews and an invalid path in the second,
// the third is never looked at and the first is discarded.
std::expected<Json, std::string> to_json(const PreviewsResponse& body) {
  Json previews = Json::array();
  for (const auto& item : body.previews) {
    auto value = to_json(item);
    if (!value) return std::unexpected(value.error());
    // The value is moved out of the expected, which is not used again, so the object is not
    // copied.
    previews.push_back(*std::move(value));
  }
  Json out = Json::object();
  out["previews"] = std::move(previews);
  out["tunnel_url"] = or_null(body.tunnel_url);
  return out;
}

// The four optional values are written as null when absent, so the set of keys is the same for
// every session.
Json to_json(const SessionCreatedResponse& body) {
  Json out = Json::object();
  out["session_id"] = body.session_id;
  out["tool"] = body.tool;
  out["created_at"] = body.created_at;
  out["project_path"] = or_null(body.project_path);
  out["profile_id"] = or_null(body.profile_id);
  out["profile_label"] = or_null(body.profile_label);
  out["launch_target"] = or_null(body.launch_target);
  return out;
}

Json to_json(const WorkspaceThreadInitResponse& body) {
  Json out = Json::object();
  out["thread_id"] = body.thread_id;
  out["chat_id"] = body.chat_id;
  out["agent_id"] = body.agent_id;
  out["profile_id"] = or_null(body.profile_id);
  out["session_id"] = or_null(body.session_id);
  out["workspace"] = body.workspace;
  return out;
}

Json to_json(const TmuxSessionsResponse& body) {
  Json out = Json::object();
  out["available"] = body.available;
  out["sessions"] = strings(body.sessions);
  return out;
}

// Here the optional values are left out when absent, unlike in the record of a created session. A
// client has to test for the key itself and not for null.
Json to_json(const LaunchSessionInfo& body) {
  Json out = Json::object();
  out["agent_id"] = body.agent_id;
  out["host_agent_id"] = body.host_agent_id;
  if (body.host_profile_id) out["host_profile_id"] = *body.host_profile_id;
  if (body.host_profile_label) out["host_profile_label"] = *body.host_profile_label;
  if (body.host_provider) out["host_provider"] = *body.host_provider;
  if (body.host_provider_label) out["host_provider_label"] = *body.host_provider_label;
  out["session_id"] = body.session_id;
  out["title"] = body.title;
  out["workspace"] = body.workspace;
  out["updated_at"] = body.updated_at;
  out["short_id"] = body.short_id;
  out["archived"] = body.archived;
  out["active"] = body.active;
  if (body.thread_id) out["thread_id"] = *body.thread_id;
  return out;
}

Json to_json(const ChannelsSyncResponse& body) {
  Json out = Json::object();
  out["registered"] = strings(body.registered);
  out["restarted"] = strings(body.restarted);
  out["started"] = strings(body.started);
  out["stopped"] = strings(body.stopped);
  out["missing"] = strings(body.missing);
  return out;
}

Json to_json(const PreviewBootstrapItem& body) {
  Json out = Json::object();
  out["slug"] = body.slug;
  out["title"] = body.title;
  out["workspace"] = body.workspace;
  out["kind"] = body.kind;
  out["src"] = body.src;
  return out;
}

// Only the outer selectedSlug key is in camel case. It is a plain string, so the key is written
// even when the slug is empty.
Json to_json(const PreviewBootstrapResponse& body) {
  Json out = Json::object();
  out["selectedSlug"] = body.selected_slug;
  out["previews"] = array_of(body.previews);
  return out;
}

}  // namespace qb::web_server::api
