/*
 * Holds the data of the API's answers as plain structs and describes, for each one defined here,
 * how it becomes JSON. A caller fills a struct and passes it to write_json, which has the record
 * writer walk the struct's Describe entry and append the text. Struct and description are
 * separate, so a new member reaches the client only once it is also listed in the description. The
 * descriptions of nested records come before those of the records that hold them, and write_json
 * comes last.
 */
#pragma once

// Response bodies of the local web API. Each record is described once (below the records) and
// written as one compact JSON object with its keys in the described order; an absent optional
// value is written as null or left out, per key as described; maps are written with their keys in
// ascending byte order. A path is written as its text and fails the whole body when it is not
// valid UTF-8.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/agents/preferences/launcher.h"
#include "core/json/record.h"
#include "core/json/record_extras.h"
#include "core/previews/store.h"
#include "core/profiles/connection.h"
#include "core/workspace/launcher/preferences.h"

namespace qb::server::api {

// `ok` starts out true, so a caller that fills in only the two strings reports a healthy service.
struct ServiceHealthResponse {
  bool ok = true;
  std::string service;
  std::string version;
};

// The paths here are already strings, unlike those of a preview, so turning them into text is up
// to whoever fills the record. The 16-bit port covers the full range of 0 to 65535.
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

// The launcher preferences document, as the window shows it too.
using workspace::launcher::AgentPreferenceView;
using workspace::launcher::LauncherPreferencesResponse;

// A list of these keeps the order of the variables and would keep a repeated key too, neither of
// which a map would do.
struct EnvVarEntry {
  std::string key;
  std::string value;
};

// Written as an object of its own under "display", so more keys can be added there without
// touching the top level of the plan.
struct LaunchDisplay {
  std::string title;
};

// Everything needed to start an agent: the command, its arguments as separate strings, the
// environment and the working directory. The two optional members tell "not set" apart from an
// empty string, and the description below keeps that difference by writing null.
struct LauncherPlanResponse {
  std::string launch_id;
  std::string agent_id;
  std::optional<std::string> profile_id;
  std::string launch_target;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVarEntry> env;
  std::string cwd;
  std::optional<std::string> resume_session_id;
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

// `workspaces` and `default_workspace` match the members of the plain list answer, and `workspace`
// adds the single entry this answer is about.
struct WorkspaceCreateResponse {
  WorkspaceItem workspace;
  std::vector<WorkspaceItem> workspaces;
  std::string default_workspace;
};

// One way to launch a profile. `bridge_target_api_type` is optional, and its absence is meaningful
// to clients, who see it as null.
struct ProfileListTarget {
  std::string id;
  std::string label;
  std::string api_type;
  std::optional<std::string> bridge_target_api_type;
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

// One preview as the registry lists it.
using PreviewListItem = ::qb::previews::PreviewSummary;

// The previews hold real filesystem paths, so unlike the records built only from strings and
// numbers, this one can fail to be written.
struct PreviewsResponse {
  std::vector<PreviewListItem> previews;
  std::optional<std::string> tunnel_url;
};

struct SessionCreatedResponse {
  std::string session_id;
  std::string tool;  // the session's PTY tool name, e.g. "claude"
  std::uint64_t created_at = 0;
  std::optional<std::string> project_path;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_label;
  std::optional<std::string> launch_target;
};

struct WorkspaceThreadInitResponse {
  std::string thread_id;
  std::string chat_id;
  std::string agent_id;
  std::optional<std::string> profile_id;
  std::optional<std::string> session_id;
  std::string workspace;
};

// Both members are always written, so a client can tell an empty list with `available` false from
// an empty list with `available` true.
struct TmuxSessionsResponse {
  bool available = false;
  std::vector<std::string> sessions;
};

// The five optional members are left out of the JSON when unset, not written as null. The two
// agent ids are separate required strings, so both have to be filled even when they are equal.
struct LaunchSessionInfo {
  std::string agent_id;
  std::string host_agent_id;
  std::optional<std::string> host_profile_id;
  std::optional<std::string> host_profile_label;
  std::optional<std::string> host_provider;
  std::optional<std::string> host_provider_label;
  std::string session_id;
  std::string title;
  std::string workspace;
  std::uint64_t updated_at = 0;
  std::string short_id;
  bool archived = false;
  bool active = false;
  std::optional<std::string> thread_id;
};

// The first five lists are written even when empty, so a sync that changed nothing still answers
// with five empty arrays.
struct ChannelsSyncResponse {
  std::vector<std::string> registered;
  std::vector<std::string> restarted;
  std::vector<std::string> started;
  std::vector<std::string> stopped;
  std::vector<std::string> missing;
  // Ids whose unregistration or registration failed during the sync (written only when any did).
  std::vector<std::string> failed{};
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

}  // namespace qb::server::api

namespace qb::json {

// Each specialization pairs a JSON key with a pointer to the member that supplies its value. The
// order of the tuple is the order of the keys in the output, whatever the order in the struct. The
// key is a literal, so renaming a member leaves the output alone, while changing the literal
// changes what clients receive. A specialization has to be declared before anything makes the
// compiler instantiate Describe for that type.
template <>
struct Describe<server::api::ServiceHealthResponse> {
  using R = server::api::ServiceHealthResponse;
  static constexpr std::string_view name = "ServiceHealthResponse";
  static constexpr auto fields = std::tuple{
      field("ok", &R::ok),
      field("service", &R::service),
      field("version", &R::version),
  };
};

template <>
struct Describe<server::api::ServiceInfoResponse> {
  using R = server::api::ServiceInfoResponse;
  static constexpr std::string_view name = "ServiceInfoResponse";
  static constexpr auto fields = std::tuple{
      field("service", &R::service),
      field("version", &R::version),
      field("port", &R::port),
      field("mode", &R::mode),
      field("auth_mode", &R::auth_mode),
      field("data_dir", &R::data_dir),
      field("settings_path", &R::settings_path),
      field("web_dist_path", &R::web_dist_path),
      field("host_search_available", &R::host_search_available),
      field("replace_provider_web_search", &R::replace_provider_web_search),
  };
};

// This record and the next one are parts of the launch plan and are described ahead of it.
template <>
struct Describe<server::api::EnvVarEntry> {
  using R = server::api::EnvVarEntry;
  static constexpr std::string_view name = "EnvVarEntry";
  static constexpr auto fields = std::tuple{
      field("key", &R::key),
      field("value", &R::value),
  };
};

template <>
struct Describe<server::api::LaunchDisplay> {
  using R = server::api::LaunchDisplay;
  static constexpr std::string_view name = "LaunchDisplay";
  static constexpr auto fields = std::tuple{field("title", &R::title)};
};

// The keys are in camel case while the members use underscores, so the two spellings must be
// matched by hand. Absent::Null keeps profileId and resumeSessionId in the output when they have
// no value: a new session without a profile carries both keys as null.
template <>
struct Describe<server::api::LauncherPlanResponse> {
  using R = server::api::LauncherPlanResponse;
  static constexpr std::string_view name = "LauncherPlanResponse";
  static constexpr auto fields = std::tuple{
      field("launchId", &R::launch_id),
      field("agentId", &R::agent_id),
      optional_field("profileId", &R::profile_id, Absent::Null),
      field("launchTarget", &R::launch_target),
      field("command", &R::command),
      field("args", &R::args),
      field("env", &R::env),
      field("cwd", &R::cwd),
      optional_field("resumeSessionId", &R::resume_session_id, Absent::Null),
      field("nativeExecution", &R::native_execution),
      field("display", &R::display),
  };
};

template <>
struct Describe<server::api::WorkspaceItem> {
  using R = server::api::WorkspaceItem;
  static constexpr std::string_view name = "WorkspaceItem";
  static constexpr auto fields = std::tuple{
      field("path", &R::path),
      field("is_default", &R::is_default),
      field("is_builtin", &R::is_builtin),
  };
};

template <>
struct Describe<server::api::WorkspacesResponse> {
  using R = server::api::WorkspacesResponse;
  static constexpr std::string_view name = "WorkspacesResponse";
  static constexpr auto fields = std::tuple{
      field("workspaces", &R::workspaces),
      field("default_workspace", &R::default_workspace),
  };
};

template <>
struct Describe<server::api::WorkspaceCreateResponse> {
  using R = server::api::WorkspaceCreateResponse;
  static constexpr std::string_view name = "WorkspaceCreateResponse";
  static constexpr auto fields = std::tuple{
      field("workspace", &R::workspace),
      field("workspaces", &R::workspaces),
      field("default_workspace", &R::default_workspace),
  };
};

// With Absent::Null, a target that needs no bridge still carries the key, as the profile tests
// check.
template <>
struct Describe<server::api::ProfileListTarget> {
  using R = server::api::ProfileListTarget;
  static constexpr std::string_view name = "ProfileListTarget";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      field("api_type", &R::api_type),
      optional_field("bridge_target_api_type", &R::bridge_target_api_type, Absent::Null),
  };
};

// The key is "launch_targets" here, while the summaries of GET /api/model-profiles spell theirs
// "launchTargets". The two lists are separate formats, so a change to one does not carry over to
// the other.
template <>
struct Describe<server::api::ProfileListItem> {
  using R = server::api::ProfileListItem;
  static constexpr std::string_view name = "ProfileListItem";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      field("provider", &R::provider),
      field("launch_targets", &R::launch_targets),
  };
};

template <>
struct Describe<server::api::ChatUploadResponse> {
  using R = server::api::ChatUploadResponse;
  static constexpr std::string_view name = "ChatUploadResponse";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),     field("name", &R::name), field("mime_type", &R::mime_type),
      field("size", &R::size), field("uri", &R::uri),
  };
};

// PreviewListItem is an alias, so this describes previews::PreviewSummary itself. A second
// Describe for that type under its own name would be a redefinition. `id` and `workspace` are
// paths and can make the writing fail; the port and the three share values are null when unset.
template <>
struct Describe<server::api::PreviewListItem> {
  using R = server::api::PreviewListItem;
  static constexpr std::string_view name = "PreviewListItem";
  static constexpr auto fields = std::tuple{
      field("slug", &R::slug),
      field("id", &R::id),
      field("workspace", &R::workspace),
      field("title", &R::title),
      field("kind", &R::kind),
      optional_field("port", &R::port, Absent::Null),
      optional_field("share_id", &R::share_id, Absent::Null),
      optional_field("share_code", &R::share_code, Absent::Null),
      optional_field("share_expires_at_ms", &R::share_expires_at_ms, Absent::Null),
      field("created_at_ms", &R::created_at_ms),
  };
};

// The items are written through the description above, so one invalid path among them fails the
// whole list.
template <>
struct Describe<server::api::PreviewsResponse> {
  using R = server::api::PreviewsResponse;
  static constexpr std::string_view name = "PreviewsResponse";
  static constexpr auto fields = std::tuple{
      field("previews", &R::previews),
      optional_field("tunnel_url", &R::tunnel_url, Absent::Null),
  };
};

// All four optional values are written as null, so each created session has the same seven keys.
template <>
struct Describe<server::api::SessionCreatedResponse> {
  using R = server::api::SessionCreatedResponse;
  static constexpr std::string_view name = "SessionCreatedResponse";
  static constexpr auto fields = std::tuple{
      field("session_id", &R::session_id),
      field("tool", &R::tool),
      field("created_at", &R::created_at),
      optional_field("project_path", &R::project_path, Absent::Null),
      optional_field("profile_id", &R::profile_id, Absent::Null),
      optional_field("profile_label", &R::profile_label, Absent::Null),
      optional_field("launch_target", &R::launch_target, Absent::Null),
  };
};

template <>
struct Describe<server::api::WorkspaceThreadInitResponse> {
  using R = server::api::WorkspaceThreadInitResponse;
  static constexpr std::string_view name = "WorkspaceThreadInitResponse";
  static constexpr auto fields = std::tuple{
      field("thread_id", &R::thread_id),
      field("chat_id", &R::chat_id),
      field("agent_id", &R::agent_id),
      optional_field("profile_id", &R::profile_id, Absent::Null),
      optional_field("session_id", &R::session_id, Absent::Null),
      field("workspace", &R::workspace),
  };
};

template <>
struct Describe<server::api::TmuxSessionsResponse> {
  using R = server::api::TmuxSessionsResponse;
  static constexpr std::string_view name = "TmuxSessionsResponse";
  static constexpr auto fields = std::tuple{
      field("available", &R::available),
      field("sessions", &R::sessions),
  };
};

// optional_field without Absent::Null leaves the key out when the value is absent. A session with
// neither host details nor a thread is therefore written with nine keys instead of fourteen.
template <>
struct Describe<server::api::LaunchSessionInfo> {
  using R = server::api::LaunchSessionInfo;
  static constexpr std::string_view name = "LaunchSessionInfo";
  static constexpr auto fields = std::tuple{
      field("agent_id", &R::agent_id),
      field("host_agent_id", &R::host_agent_id),
      optional_field("host_profile_id", &R::host_profile_id),
      optional_field("host_profile_label", &R::host_profile_label),
      optional_field("host_provider", &R::host_provider),
      optional_field("host_provider_label", &R::host_provider_label),
      field("session_id", &R::session_id),
      field("title", &R::title),
      field("workspace", &R::workspace),
      field("updated_at", &R::updated_at),
      field("short_id", &R::short_id),
      field("archived", &R::archived),
      field("active", &R::active),
      optional_field("thread_id", &R::thread_id),
  };
};

// Only `failed` depends on its content: the key appears when the list has at least one id, so its
// presence alone tells a client that something went wrong.
template <>
struct Describe<server::api::ChannelsSyncResponse> {
  using R = server::api::ChannelsSyncResponse;
  static constexpr std::string_view name = "ChannelsSyncResponse";
  static constexpr auto fields = std::tuple{
      field("registered", &R::registered), field("restarted", &R::restarted),
      field("started", &R::started),       field("stopped", &R::stopped),
      field("missing", &R::missing),       default_field("failed", &R::failed, WriteWhen::NotEmpty),
  };
};

template <>
struct Describe<server::api::PreviewBootstrapItem> {
  using R = server::api::PreviewBootstrapItem;
  static constexpr std::string_view name = "PreviewBootstrapItem";
  static constexpr auto fields = std::tuple{
      field("slug", &R::slug), field("title", &R::title), field("workspace", &R::workspace),
      field("kind", &R::kind), field("src", &R::src),
  };
};

// `selectedSlug` is the only camel case key here; the items keep the lower case keys described
// above.
template <>
struct Describe<server::api::PreviewBootstrapResponse> {
  using R = server::api::PreviewBootstrapResponse;
  static constexpr std::string_view name = "PreviewBootstrapResponse";
  static constexpr auto fields = std::tuple{
      field("selectedSlug", &R::selected_slug),
      field("previews", &R::previews),
  };
};

}  // namespace qb::json

namespace qb::server::api {

// Appends the compact JSON text of a record, or of a list of records (a JSON array in the given
// order), to `out`. Fails, appending nothing, when a path is not valid UTF-8
// (json::kInvalidPathText).
template <class Body>
std::expected<void, std::string> write_json(const Body& body, std::string& out) {
  // The text is built completely in a local string first. This is what leaves `out` untouched on
  // failure, even when the bad path sits in the last item of a long list.
  auto text = json::try_write_record_compact(body);
  if (!text) return std::unexpected(std::move(text.error()));
  // Appends instead of assigning, so whatever the caller already put in `out` stays in front of
  // the record.
  out += *text;
  return {};
}

}  // namespace qb::server::api
