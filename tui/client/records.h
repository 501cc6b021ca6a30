/*
 * Holds plain value types for both directions of the server's traffic, followed in qb::json by a
 * Describe specialization for each type that is read or written as JSON. The types come first
 * because a description takes member pointers and so needs complete types. The JSON keys stand in
 * the descriptions alone: a member added to a struct without a field entry still compiles but is
 * not read or written. A choice between several shapes is a struct around a std::variant, and its
 * description names the tag key and one tag word for each alternative, in the variant's order.
 */
#pragma once

// The dashboard's own typed copies of what the local server sends (the /api answers, the lists
// of the runtime sockets, the chat events) and of the bodies it sends. Each record is described
// once for the strict record reader: keys exactly as written, unknown keys skipped, required,
// optional (absent or null) and defaulted fields, the positional array form, and the reader's
// messages ("missing field `busy`", "invalid type: null, expected a string", ...).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "core/json/record.h"

namespace qb::tui::client {

using json::Json;

// ---- enumerations ----

enum class PtyTool : std::uint8_t {
  // Also the default of the records that hold a PtyTool. JSON carries the words of the description
  // further down, not these numbers, so a new tool needs an entry there as well.
  Generic,
  Claude,
  Codex,
  Pi,
  Gemini,
  OpenCode,
  Cursor,
  Kiro,
  QwenCode
};
// NotStarted is the default in both channel records, so a value that was not filled in looks like
// a channel that has not started.
enum class ChannelStatus : std::uint8_t { NotStarted, Spawning, Running, Crashed, Stopped };
// Used for the authMode of a model profile. ServiceInfoResponse::auth_mode is a separate,
// free-form string.
enum class AuthMode : std::uint8_t { ApiKey, OauthViaCli, GoogleOauth };

// ---- service, workspaces, agents ----

struct ServiceInfoResponse {
  std::string service{};
  std::string version{};
  // The type covers 0 to 65535; 0 is the value before a read.
  std::uint16_t port = 0;
  std::string mode{};
  // Held as text and not as AuthMode, so a word without an enumerator is kept as it came.
  std::string auth_mode{};
  std::string data_dir{};
  std::string settings_path{};
  std::string web_dist_path{};
  bool host_search_available = false;
  bool replace_provider_web_search = false;
  bool operator==(const ServiceInfoResponse&) const = default;
};

// The two flags are independent; the type allows both, one or neither to be set.
struct WorkspaceItem {
  std::string path{};
  bool is_default = false;
  bool is_builtin = false;
  bool operator==(const WorkspaceItem&) const = default;
};

struct WorkspacesResponse {
  std::vector<WorkspaceItem> workspaces{};
  // Stands beside the is_default flags of the items; nothing in this type checks that the two
  // agree.
  std::string default_workspace{};
  bool operator==(const WorkspacesResponse&) const = default;
};

// Shared by AgentsConfig and chat_event::Config, so a change of its keys touches the agents answer
// and the chat event at once.
struct AgentInfo {
  std::string id{};
  std::string name{};
  std::string description{};
  bool operator==(const AgentInfo&) const = default;
};

struct AgentsConfig {
  std::vector<AgentInfo> agents{};
  // A bare string with no tie to the list: code that looks it up in agents must allow for no
  // match.
  std::string default_agent{};
  bool operator==(const AgentsConfig&) const = default;
};

// ---- model profiles ----

struct ModelProfileLaunchTarget {
  std::string id{};
  std::string label{};
  // Spelled apiType in JSON, as the model profile records use camel case keys.
  std::string api_type{};
  bool operator==(const ModelProfileLaunchTarget&) const = default;
};

struct ModelProfileSummary {
  std::string id{};
  std::string label{};
  std::string provider{};
  std::string provider_label{};
  // The one member here that may be absent or null. The other keys are required, though their
  // lists and maps may be empty.
  std::optional<std::string> provider_icon{};
  AuthMode auth_mode = AuthMode::ApiKey;
  std::vector<std::string> api_types{};
  std::vector<ModelProfileLaunchTarget> launch_targets{};
  // A std::map iterates in key order, so the order in which the server wrote the entries is lost.
  std::map<std::string, std::string> api_type_models{};
  // The options stay raw Json, so their inner shape is not checked when the profile is read; code
  // that uses them must check it.
  std::map<std::string, std::vector<Json>> api_type_model_options{};
  // Two levels of keys: {"x": {"h": "v"}} gives api_type_headers["x"]["h"] == "v".
  std::map<std::string, std::map<std::string, std::string>> api_type_headers{};
  bool operator==(const ModelProfileSummary&) const = default;
};

// ---- channels, tunnels, agent runtimes ----

struct ChannelRuntimeWire {
  // Apart from this optional id the members match those of ChannelRuntime. A new member has to be
  // added to both structs, to the description and to to_channel_runtime, which copies them one by
  // one.
  std::optional<std::string> instance_id{};
  std::string kind{};
  std::optional<std::string> version{};
  std::optional<std::string> plugin_dir{};
  ChannelStatus status = ChannelStatus::NotStarted;
  std::optional<std::string> reason{};
  bool operator==(const ChannelRuntimeWire&) const = default;
};

// A channel as the dashboard uses it: the instance id is always there (the kind when the server
// sent none).
struct ChannelRuntime {
  std::string instance_id{};
  std::string kind{};
  std::optional<std::string> version{};
  std::optional<std::string> plugin_dir{};
  ChannelStatus status = ChannelStatus::NotStarted;
  std::optional<std::string> reason{};
  bool operator==(const ChannelRuntime&) const = default;
};
// Takes the record by value so that its strings can be moved out; pass an rvalue to spare a copy.
// Just an absent id is replaced by the kind: one that is present but empty stays empty.
ChannelRuntime to_channel_runtime(ChannelRuntimeWire wire);

// Has no members because the tag word says it all. As a type of its own it can be a variant
// alternative, and two of them always compare equal.
struct TunnelRunning {
  bool operator==(const TunnelRunning&) const = default;
};
// This url belongs to the waiting state and is separate from the optional TunnelRuntime::url.
struct TunnelAwaitingApproval {
  std::string url{};
  bool operator==(const TunnelAwaitingApproval&) const = default;
};
// Shaped like TunnelFailed, but with another JSON key: "reason" here, "error" there.
struct TunnelStopped {
  std::string reason{};
  bool operator==(const TunnelStopped&) const = default;
};
struct TunnelFailed {
  std::string error{};
  bool operator==(const TunnelFailed&) const = default;
};
// The struct gives the variant a name of its own, on which its Describe specialization hangs. A
// default value holds TunnelRunning, the first alternative, so a status that was not read must not
// be taken as proof of a running tunnel.
struct TunnelStatus {
  std::variant<TunnelRunning, TunnelAwaitingApproval, TunnelStopped, TunnelFailed> value{};
  bool operator==(const TunnelStatus&) const = default;
};

struct TunnelRuntime {
  std::string provider{};
  // Optional whatever the status says, so a running tunnel may still come without a url.
  std::optional<std::string> url{};
  TunnelStatus status{};
  std::uint64_t uptime_secs = 0;
  bool operator==(const TunnelRuntime&) const = default;
};

struct AgentAttachedRoute {
  std::string channel_kind{};
  std::string chat_id{};
  bool operator==(const AgentAttachedRoute&) const = default;
};

struct AgentRuntime {
  std::string thread_id{};
  std::string channel_kind{};
  std::string chat_id{};
  // Described with default_field: an answer without the key leaves an empty list.
  // multi_agent_turns and subagents below are lists too, but their keys are required.
  std::vector<AgentAttachedRoute> attached_routes{};
  std::optional<std::string> cli_kind{};
  std::optional<std::string> profile{};
  std::optional<std::string> profile_label{};
  std::optional<std::string> session_id{};
  std::optional<std::string> workspace{};
  bool busy = false;
  // An optional text and not a flag: test has_value(), as an empty string still counts as present.
  std::optional<std::string> failed{};
  std::uint64_t started_at = 0;
  std::optional<std::string> agent_name{};
  std::optional<std::string> agent_title{};
  std::optional<std::string> agent_version{};
  // The turns and the subagents are kept as raw Json; reading the record checks that they are
  // lists but not what their elements hold.
  std::vector<Json> multi_agent_turns{};
  std::vector<Json> subagents{};
  bool operator==(const AgentRuntime&) const = default;
};

// ---- launcher preferences and sessions ----

struct LauncherAgentPreferenceSummary {
  // Every key of this record may be missing, so an empty JSON object is a valid preference that
  // sets nothing.
  std::optional<std::string> profile_id{};
  std::optional<std::string> workspace{};
  std::optional<std::string> executable_path{};
  Json launch_args{};  // null when absent
  bool operator==(const LauncherAgentPreferenceSummary&) const = default;
};

struct LauncherPreferencesResponse {
  std::string selected_agent{};
  std::string default_agent{};
  // May be absent while selected_agent and default_agent are required.
  std::optional<std::string> default_profile_id{};
  std::vector<std::string> enabled_agents{};
  // An agent may have no entry. Look it up with find, since operator[] would insert an empty
  // preference for it.
  std::map<std::string, LauncherAgentPreferenceSummary> agent_preferences{};
  bool local_agent_api_enabled = false;
  // Raw Json like launch_args, but its key is required, because field() describes it and not
  // default_field().
  Json profile_connections{};
  bool operator==(const LauncherPreferencesResponse&) const = default;
};

// The tool is held in both run states and again in SessionListItem; nothing in these types forces
// the copies to agree.
struct PtyRunning {
  PtyTool tool = PtyTool::Generic;
  bool operator==(const PtyRunning&) const = default;
};
struct PtyExited {
  PtyTool tool = PtyTool::Generic;
  // Exists just in the exited state, so a running session needs no reserved code. The range is
  // that of an unsigned 32-bit number, 0 to 4294967295.
  std::uint32_t exit_code = 0;
  bool operator==(const PtyExited&) const = default;
};
// A default value is PtyRunning with the Generic tool, the first alternative of the variant.
struct PtyRunState {
  std::variant<PtyRunning, PtyExited> value{};
  bool operator==(const PtyRunState&) const = default;
};

struct SessionListItem {
  std::string session_id{};
  PtyTool tool = PtyTool::Generic;
  PtyRunState status{};
  // The type fixes neither unit nor epoch for this number.
  std::uint64_t created_at = 0;
  std::optional<std::string> project_path{};
  std::optional<std::string> profile_id{};
  std::optional<std::string> profile_label{};
  std::optional<std::string> launch_target{};
  std::optional<std::string> tmux_session{};
  bool operator==(const SessionListItem&) const = default;
};

struct LaunchSessionInfo {
  std::string agent_id{};
  // The five host_ members are optional one by one, so a label may come without its id and the
  // reverse.
  std::optional<std::string> host_agent_id{};
  std::optional<std::string> host_profile_id{};
  std::optional<std::string> host_profile_label{};
  std::optional<std::string> host_provider{};
  std::optional<std::string> host_provider_label{};
  std::string session_id{};
  std::string title{};
  std::string workspace{};
  std::uint64_t updated_at = 0;
  std::string short_id{};
  // archived and active are separate flags, and the type does not exclude that both are set.
  bool archived = false;
  bool active = false;
  std::optional<std::string> thread_id{};
  bool operator==(const LaunchSessionInfo&) const = default;
};

// ---- request bodies ----

struct AgentProfileBody {
  std::string agent_id{};
  std::optional<std::string> profile_id{};  // written as null when cleared
};
// The workspace is a plain string, so this body has no null form for a cleared value as
// AgentProfileBody has.
struct AgentWorkspaceBody {
  std::string agent_id{};
  std::string workspace{};
};
// Even a single value travels as an object with a key, not as a bare string.
struct SelectedAgentBody {
  std::string agent_id{};
};
// An empty list is a value of its own and is sent as such; what it selects is up to the server.
struct LaunchSessionsBatchBody {
  std::vector<std::string> agent_ids{};
  std::vector<std::string> workspace_paths{};
  bool include_archived = false;
  std::optional<std::uint64_t> limit{};  // written as null when none
};

// ---- chat events (tag "kind") ----

namespace chat_event {
// Carries the same agent list and default as AgentsConfig, plus the channel's id.
struct Config {
  std::string channel_id{};
  std::vector<AgentInfo> agents{};
  std::string default_agent{};
  bool operator==(const Config&) const = default;
};
struct AgentReady {
  std::string agent{};
  std::string version{};
  bool operator==(const AgentReady&) const = default;
};
struct SessionReady {
  std::string session_id{};
  bool operator==(const SessionReady&) const = default;
};
// The content is kept as raw Json, so a change of its inner shape does not fail the read but shows
// up where the value is used.
struct SessionInfo {
  Json info{};
  bool operator==(const SessionInfo&) const = default;
};
struct SessionMode {
  Json session_mode{};
  bool operator==(const SessionMode&) const = default;
};
// The two menus are separate values and are compared separately; both keys must be present.
struct CommandMenu {
  Json system_commands{};
  Json agent_commands{};
  bool operator==(const CommandMenu&) const = default;
};
// Keep request_id to answer: chat_command::PermissionResponse has a member of the same name to
// carry it back.
struct PermissionRequest {
  std::string request_id{};
  Json request{};
  bool operator==(const PermissionRequest&) const = default;
};
// These agents are raw Json values, unlike the AgentInfo list of Config.
struct MultiAgentTurn {
  Json turn{};
  std::vector<Json> agents{};
  bool operator==(const MultiAgentTurn&) const = default;
};
struct SubagentStatus {
  Json agent{};
  bool operator==(const SubagentStatus&) const = default;
};
// An AcpNotification with the subagent added: the payload has the same key in both.
struct SubagentAcpNotification {
  Json agent{};
  Json payload{};
  bool operator==(const SubagentAcpNotification&) const = default;
};
// One event serves for both edges of a turn; active tells which one it is.
struct TurnStatus {
  bool active = false;
  bool operator==(const TurnStatus&) const = default;
};
// SessionReady, ReplayStart and ReplayDone have the same single member. Just the variant
// alternative tells them apart, so code must branch on the type and not on the content.
struct ReplayStart {
  std::string session_id{};
  bool operator==(const ReplayStart&) const = default;
};
struct ReplayDone {
  std::string session_id{};
  bool operator==(const ReplayDone&) const = default;
};
// An event without data; its arrival is the whole message.
struct PreviewRefresh {
  bool operator==(const PreviewRefresh&) const = default;
};
struct SystemText {
  std::string text{};
  bool operator==(const SystemText&) const = default;
};
struct AcpNotification {
  Json payload{};
  bool operator==(const AcpNotification&) const = default;
};
// The namespace keeps this short name, like Config above, from clashing with other types of the
// client.
struct Error {
  std::string error{};
  bool operator==(const Error&) const = default;
};
}  // namespace chat_event

// A default event holds an empty Config, so it must not be read as one that the server sent. To
// add an event, extend this variant and put its tag word at the same position in the description
// of ChatEvent; the two lists are matched by nothing else here.
struct ChatEvent {
  std::variant<chat_event::Config, chat_event::AgentReady, chat_event::SessionReady,
               chat_event::SessionInfo, chat_event::SessionMode, chat_event::CommandMenu,
               chat_event::PermissionRequest, chat_event::MultiAgentTurn,
               chat_event::SubagentStatus, chat_event::SubagentAcpNotification,
               chat_event::TurnStatus, chat_event::ReplayStart, chat_event::ReplayDone,
               chat_event::PreviewRefresh, chat_event::SystemText, chat_event::AcpNotification,
               chat_event::Error>
      value;
  bool operator==(const ChatEvent&) const = default;
};

// ---- chat commands (tag "type") ----

enum class SessionAction : std::uint8_t { New, Resume };
// With one enumerator, an optional outcome is either absent or cancelled.
enum class PermissionOutcome : std::uint8_t { Cancelled };

// Refers to a file by its key and does not hold the bytes; name, type and size are optional
// details.
struct ChatAttachment {
  std::string file_key{};
  std::optional<std::string> name{};
  std::optional<std::string> mime_type{};
  std::optional<std::uint64_t> size{};
  bool operator==(const ChatAttachment&) const = default;
};

namespace chat_command {
// No key of this record is required: text and attachments are defaulted and the others are
// optional. A message with attachments alone is therefore a valid value.
struct Message {
  std::string text{};
  std::optional<std::string> message_id{};
  std::optional<std::string> agent{};
  std::optional<std::string> profile_id{};
  // Absent means that no action was named; the enum itself has no value for that.
  std::optional<SessionAction> session_action{};
  std::optional<std::string> session_id{};
  std::optional<std::string> session_workspace{};
  std::optional<std::string> permission_mode{};
  std::vector<ChatAttachment> attachments{};
  bool operator==(const Message&) const = default;
};
struct SetMode {
  std::string mode_id{};
  bool operator==(const SetMode&) const = default;
};
// The value is text for every option, so a number or a flag has to be written out as a string.
struct SetConfigOption {
  std::string config_id{};
  std::string value{};
  bool operator==(const SetConfigOption&) const = default;
};
// Here the session id is required, while chat_command::Message has it as optional beside its
// session action.
struct ResumeSession {
  std::optional<std::string> agent{};
  std::optional<std::string> profile_id{};
  std::string session_id{};
  std::optional<std::string> session_workspace{};
  bool operator==(const ResumeSession&) const = default;
};
// Names no session or turn; the tag word is all it carries.
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
// option_id and outcome are both optional, and the type accepts both, one or neither. The code
// that builds the answer decides which one to set.
struct PermissionResponse {
  std::string request_id{};
  std::optional<std::string> option_id{};
  std::optional<PermissionOutcome> outcome{};
  bool operator==(const PermissionResponse&) const = default;
};
}  // namespace chat_command

// A default command is an empty Message. As with ChatEvent, the order of the alternatives must
// match the tag words in the description.
struct ChatCommand {
  std::variant<chat_command::Message, chat_command::SetMode, chat_command::SetConfigOption,
               chat_command::ResumeSession, chat_command::Cancel, chat_command::PermissionResponse>
      value;
  bool operator==(const ChatCommand&) const = default;
};

// The JSON text of one chat command, as one websocket text frame carries it.
std::string to_json_text(const ChatCommand& command);

// ---- auth.json ----

struct AuthFile {
  // Both keys of auth.json are required, so a file without a port fails to read even if it has a
  // token.
  std::uint16_t port = 0;
  std::string token{};
};

}  // namespace qb::tui::client

// ---- descriptions ----

namespace qb::json {

// Writes one Describe specialization from a list of word and value pairs; std::array deduces its
// length from them. The closing semicolon comes from the place of use.
#define QB_TUI_ENUM(T, ...)                          \
  template <>                                        \
  struct Describe<T> {                               \
    static constexpr std::array values{__VA_ARGS__}; \
  }

// The words are not all built alike: "opencode" has no separator and "qwen-code" has a hyphen,
// while the other enums here use underscores. Each pair names its enumerator, so the order of the
// pairs need not follow the enum.
QB_TUI_ENUM(tui::client::PtyTool, enum_value("generic", tui::client::PtyTool::Generic),
            enum_value("claude", tui::client::PtyTool::Claude),
            enum_value("codex", tui::client::PtyTool::Codex),
            enum_value("pi", tui::client::PtyTool::Pi),
            enum_value("gemini", tui::client::PtyTool::Gemini),
            enum_value("opencode", tui::client::PtyTool::OpenCode),
            enum_value("cursor", tui::client::PtyTool::Cursor),
            enum_value("kiro", tui::client::PtyTool::Kiro),
            enum_value("qwen-code", tui::client::PtyTool::QwenCode));
// An enumerator without a pair here would have no JSON word, so extend this list together with the
// enum.
QB_TUI_ENUM(tui::client::ChannelStatus,
            enum_value("not_started", tui::client::ChannelStatus::NotStarted),
            enum_value("spawning", tui::client::ChannelStatus::Spawning),
            enum_value("running", tui::client::ChannelStatus::Running),
            enum_value("crashed", tui::client::ChannelStatus::Crashed),
            enum_value("stopped", tui::client::ChannelStatus::Stopped));
QB_TUI_ENUM(tui::client::AuthMode, enum_value("api_key", tui::client::AuthMode::ApiKey),
            enum_value("oauth_via_cli", tui::client::AuthMode::OauthViaCli),
            enum_value("google_oauth", tui::client::AuthMode::GoogleOauth));
QB_TUI_ENUM(tui::client::SessionAction, enum_value("new", tui::client::SessionAction::New),
            enum_value("resume", tui::client::SessionAction::Resume));
QB_TUI_ENUM(tui::client::PermissionOutcome,
            enum_value("cancelled", tui::client::PermissionOutcome::Cancelled));
#undef QB_TUI_ENUM

// The alias R lets the field entries say &R::member without repeating the type. Commas inside
// field(...) are protected by their parentheses, so each entry reaches the tuple whole. With no
// entries the tuple is empty, which is how the records without members are described.
#define QB_TUI_RECORD(T, NAME, ...)                         \
  template <>                                               \
  struct Describe<T> {                                      \
    using R = T;                                            \
    static constexpr std::string_view name = NAME;          \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

// The order of the entries counts as well as their keys, because a record may also come as an
// array by position. Insert a new field with care: in that form it shifts all that follow.
QB_TUI_RECORD(tui::client::ServiceInfoResponse, "ServiceInfoResponse",
              field("service", &R::service), field("version", &R::version), field("port", &R::port),
              field("mode", &R::mode), field("auth_mode", &R::auth_mode),
              field("data_dir", &R::data_dir), field("settings_path", &R::settings_path),
              field("web_dist_path", &R::web_dist_path),
              field("host_search_available", &R::host_search_available),
              field("replace_provider_web_search", &R::replace_provider_web_search));
QB_TUI_RECORD(tui::client::WorkspaceItem, "WorkspaceItem", field("path", &R::path),
              field("is_default", &R::is_default), field("is_builtin", &R::is_builtin));
QB_TUI_RECORD(tui::client::WorkspacesResponse, "WorkspacesResponse",
              field("workspaces", &R::workspaces),
              field("default_workspace", &R::default_workspace));
QB_TUI_RECORD(tui::client::AgentInfo, "AgentInfo", field("id", &R::id), field("name", &R::name),
              field("description", &R::description));
QB_TUI_RECORD(tui::client::AgentsConfig, "AgentsConfig", field("agents", &R::agents),
              field("default_agent", &R::default_agent));
// The key and the member differ here: apiType is read into api_type. A misspelt key compiles and
// shows up just when JSON is read or written.
QB_TUI_RECORD(tui::client::ModelProfileLaunchTarget, "ModelProfileLaunchTarget",
              field("id", &R::id), field("label", &R::label), field("apiType", &R::api_type));
// The template arguments of the maps need not be repeated, since the member pointers carry the
// types.
QB_TUI_RECORD(tui::client::ModelProfileSummary, "ModelProfileSummary", field("id", &R::id),
              field("label", &R::label), field("provider", &R::provider),
              field("providerLabel", &R::provider_label),
              optional_field("providerIcon", &R::provider_icon), field("authMode", &R::auth_mode),
              field("apiTypes", &R::api_types), field("launchTargets", &R::launch_targets),
              field("apiTypeModels", &R::api_type_models),
              field("apiTypeModelOptions", &R::api_type_model_options),
              field("apiTypeHeaders", &R::api_type_headers));
// The optional id stands first, ahead of the required kind. It is the one field in these
// descriptions marked with may_end_array(), so keep that mark when the entries are reordered.
QB_TUI_RECORD(tui::client::ChannelRuntimeWire, "ChannelRuntimeWire",
              optional_field("instance_id", &R::instance_id).may_end_array(),
              field("kind", &R::kind), optional_field("version", &R::version),
              optional_field("plugin_dir", &R::plugin_dir), field("status", &R::status),
              optional_field("reason", &R::reason));
// No field entries: the record is told apart by the tag word in the TunnelStatus description.
QB_TUI_RECORD(tui::client::TunnelRunning, "TunnelRunning");
QB_TUI_RECORD(tui::client::TunnelAwaitingApproval, "TunnelAwaitingApproval", field("url", &R::url));
QB_TUI_RECORD(tui::client::TunnelStopped, "TunnelStopped", field("reason", &R::reason));
QB_TUI_RECORD(tui::client::TunnelFailed, "TunnelFailed", field("error", &R::error));
// The status is itself a tagged record and is read through Describe<TunnelStatus>, specialized
// further down. That specialization has to be declared before anything instantiates the reader for
// it.
QB_TUI_RECORD(tui::client::TunnelRuntime, "TunnelRuntime", field("provider", &R::provider),
              optional_field("url", &R::url), field("status", &R::status),
              field("uptime_secs", &R::uptime_secs));
QB_TUI_RECORD(tui::client::AgentAttachedRoute, "AgentAttachedRoute",
              field("channel_kind", &R::channel_kind), field("chat_id", &R::chat_id));
// Three kinds of entry are mixed: field for required keys, optional_field for std::optional
// members, and default_field for the routes. Moving a key from one kind to another changes which
// answers are accepted.
QB_TUI_RECORD(tui::client::AgentRuntime, "AgentRuntime", field("thread_id", &R::thread_id),
              field("channel_kind", &R::channel_kind), field("chat_id", &R::chat_id),
              default_field("attached_routes", &R::attached_routes),
              optional_field("cli_kind", &R::cli_kind), optional_field("profile", &R::profile),
              optional_field("profile_label", &R::profile_label),
              optional_field("session_id", &R::session_id),
              optional_field("workspace", &R::workspace), field("busy", &R::busy),
              optional_field("failed", &R::failed), field("started_at", &R::started_at),
              optional_field("agent_name", &R::agent_name),
              optional_field("agent_title", &R::agent_title),
              optional_field("agent_version", &R::agent_version),
              field("multi_agent_turns", &R::multi_agent_turns), field("subagents", &R::subagents));
// default_field suits launch_args because Json has its own null and needs no std::optional around
// it.
QB_TUI_RECORD(tui::client::LauncherAgentPreferenceSummary, "LauncherAgentPreferenceSummary",
              optional_field("profileId", &R::profile_id),
              optional_field("workspace", &R::workspace),
              optional_field("executablePath", &R::executable_path),
              default_field("launchArgs", &R::launch_args));
// The camel case keys belong to the launcher records; the session and runtime records use snake
// case, so copy no key style from one to the other.
QB_TUI_RECORD(tui::client::LauncherPreferencesResponse, "LauncherPreferencesResponse",
              field("selectedAgent", &R::selected_agent), field("defaultAgent", &R::default_agent),
              optional_field("defaultProfileId", &R::default_profile_id),
              field("enabledAgents", &R::enabled_agents),
              field("agentPreferences", &R::agent_preferences),
              field("localAgentApiEnabled", &R::local_agent_api_enabled),
              field("profileConnections", &R::profile_connections));
QB_TUI_RECORD(tui::client::PtyRunning, "PtyRunning", field("tool", &R::tool));
QB_TUI_RECORD(tui::client::PtyExited, "PtyExited", field("tool", &R::tool),
              field("exit_code", &R::exit_code));
QB_TUI_RECORD(tui::client::SessionListItem, "SessionListItem", field("session_id", &R::session_id),
              field("tool", &R::tool), field("status", &R::status),
              field("created_at", &R::created_at), optional_field("project_path", &R::project_path),
              optional_field("profile_id", &R::profile_id),
              optional_field("profile_label", &R::profile_label),
              optional_field("launch_target", &R::launch_target),
              optional_field("tmux_session", &R::tmux_session));
// Snake case is used here although the records concern launches, as in the batch body that asks
// for them.
QB_TUI_RECORD(tui::client::LaunchSessionInfo, "LaunchSessionInfo", field("agent_id", &R::agent_id),
              optional_field("host_agent_id", &R::host_agent_id),
              optional_field("host_profile_id", &R::host_profile_id),
              optional_field("host_profile_label", &R::host_profile_label),
              optional_field("host_provider", &R::host_provider),
              optional_field("host_provider_label", &R::host_provider_label),
              field("session_id", &R::session_id), field("title", &R::title),
              field("workspace", &R::workspace), field("updated_at", &R::updated_at),
              field("short_id", &R::short_id), field("archived", &R::archived),
              field("active", &R::active), optional_field("thread_id", &R::thread_id));
// Absent::Null makes an empty profile id go out as an explicit null. Without the key the server
// could not tell a cleared profile from one that was not mentioned.
QB_TUI_RECORD(tui::client::AgentProfileBody, "AgentProfileBody", field("agentId", &R::agent_id),
              optional_field("profileId", &R::profile_id, Absent::Null));
QB_TUI_RECORD(tui::client::AgentWorkspaceBody, "AgentWorkspaceBody", field("agentId", &R::agent_id),
              field("workspace", &R::workspace));
QB_TUI_RECORD(tui::client::SelectedAgentBody, "SelectedAgentBody", field("agentId", &R::agent_id));
// The limit is treated like the profile id above: the key is there even when there is no limit.
QB_TUI_RECORD(tui::client::LaunchSessionsBatchBody, "LaunchSessionsBatchBody",
              field("agent_ids", &R::agent_ids), field("workspace_paths", &R::workspace_paths),
              field("include_archived", &R::include_archived),
              optional_field("limit", &R::limit, Absent::Null));
// By position the order is port, then token.
QB_TUI_RECORD(tui::client::AuthFile, "AuthFile", field("port", &R::port),
              field("token", &R::token));

namespace ce = tui::client::chat_event;
// The agents are read through the AgentInfo description above, so an agent entry with a missing
// description key fails the whole event.
QB_TUI_RECORD(ce::Config, "Config", field("channel_id", &R::channel_id),
              field("agents", &R::agents), field("default_agent", &R::default_agent));
QB_TUI_RECORD(ce::AgentReady, "AgentReady", field("agent", &R::agent),
              field("version", &R::version));
QB_TUI_RECORD(ce::SessionReady, "SessionReady", field("session_id", &R::session_id));
QB_TUI_RECORD(ce::SessionInfo, "SessionInfo", field("info", &R::info));
QB_TUI_RECORD(ce::SessionMode, "SessionMode", field("session_mode", &R::session_mode));
QB_TUI_RECORD(ce::CommandMenu, "CommandMenu", field("system_commands", &R::system_commands),
              field("agent_commands", &R::agent_commands));
// request is a required key with free content, so its presence is checked but not its shape.
QB_TUI_RECORD(ce::PermissionRequest, "PermissionRequest", field("request_id", &R::request_id),
              field("request", &R::request));
QB_TUI_RECORD(ce::MultiAgentTurn, "MultiAgentTurn", field("turn", &R::turn),
              field("agents", &R::agents));
QB_TUI_RECORD(ce::SubagentStatus, "SubagentStatus", field("agent", &R::agent));
// "agent" is raw Json in the subagent events but a plain string in AgentReady, though the key is
// the same.
QB_TUI_RECORD(ce::SubagentAcpNotification, "SubagentAcpNotification", field("agent", &R::agent),
              field("payload", &R::payload));
QB_TUI_RECORD(ce::TurnStatus, "TurnStatus", field("active", &R::active));
QB_TUI_RECORD(ce::ReplayStart, "ReplayStart", field("session_id", &R::session_id));
QB_TUI_RECORD(ce::ReplayDone, "ReplayDone", field("session_id", &R::session_id));
QB_TUI_RECORD(ce::PreviewRefresh, "PreviewRefresh");
QB_TUI_RECORD(ce::SystemText, "SystemText", field("text", &R::text));
QB_TUI_RECORD(ce::AcpNotification, "AcpNotification", field("payload", &R::payload));
// The key "error" lies inside the event whose tag word is also "error"; the two are separate.
QB_TUI_RECORD(ce::Error, "Error", field("error", &R::error));

namespace cc = tui::client::chat_command;
// Described ahead of cc::Message, whose attachments are read and written through it.
QB_TUI_RECORD(tui::client::ChatAttachment, "ChatAttachment", field("fileKey", &R::file_key),
              optional_field("name", &R::name), optional_field("mimeType", &R::mime_type),
              optional_field("size", &R::size));
// WriteWhen::NotEmpty keeps an empty text and an empty attachment list out of the written command,
// so a message with just a file has no "text" key.
QB_TUI_RECORD(cc::Message, "Message", default_field("text", &R::text, WriteWhen::NotEmpty),
              optional_field("messageId", &R::message_id), optional_field("agent", &R::agent),
              optional_field("profileId", &R::profile_id),
              optional_field("sessionAction", &R::session_action),
              optional_field("sessionId", &R::session_id),
              optional_field("sessionWorkspace", &R::session_workspace),
              optional_field("permissionMode", &R::permission_mode),
              default_field("attachments", &R::attachments, WriteWhen::NotEmpty));
QB_TUI_RECORD(cc::SetMode, "SetMode", field("modeId", &R::mode_id));
QB_TUI_RECORD(cc::SetConfigOption, "SetConfigOption", field("configId", &R::config_id),
              field("value", &R::value));
// sessionId stands third, between optional fields, and is the only required key of this command.
QB_TUI_RECORD(cc::ResumeSession, "ResumeSession", optional_field("agent", &R::agent),
              optional_field("profileId", &R::profile_id), field("sessionId", &R::session_id),
              optional_field("sessionWorkspace", &R::session_workspace));
QB_TUI_RECORD(cc::Cancel, "Cancel");
// "requestId" here answers the "request_id" of the PermissionRequest event: the value is the same
// kind of id, but commands use camel case and events snake case.
QB_TUI_RECORD(cc::PermissionResponse, "PermissionResponse", field("requestId", &R::request_id),
              optional_field("optionId", &R::option_id), optional_field("outcome", &R::outcome));
#undef QB_TUI_RECORD

template <>
struct Describe<tui::client::TunnelStatus> {
  static constexpr std::string_view name = "TunnelStatus";
  // Other unions use other tag keys: "type" for PtyRunState and ChatCommand, "kind" for ChatEvent.
  static constexpr std::string_view tag = "state";
  // Each pair holds the JSON word first and then a name. The pairs stand in the order of the
  // variant: index 1 is awaiting_approval and TunnelAwaitingApproval. Swapping two pairs would
  // still compile but tie the words to the wrong types.
  static constexpr std::array variants{
      VariantName{"running", "Running"}, VariantName{"awaiting_approval", "AwaitingApproval"},
      VariantName{"stopped", "Stopped"}, VariantName{"failed", "Failed"}};
  // A pointer to the member lets generic code reach the variant in any TunnelStatus, for reading
  // and for writing.
  static constexpr auto variant_member = &tui::client::TunnelStatus::value;
};

template <>
struct Describe<tui::client::PtyRunState> {
  static constexpr std::string_view name = "PtyRunState";
  static constexpr std::string_view tag = "type";
  // Both states carry a tool, so a swap of these two pairs would be easy to overlook: just
  // exit_code tells their fields apart.
  static constexpr std::array variants{VariantName{"running", "Running"},
                                       VariantName{"exited", "Exited"}};
  static constexpr auto variant_member = &tui::client::PtyRunState::value;
};

template <>
struct Describe<tui::client::ChatEvent> {
  static constexpr std::string_view name = "ChatEvent";
  static constexpr std::string_view tag = "kind";
  // Seventeen words for the seventeen alternatives of ChatEvent, position by position. For example
  // preview_refresh is the fourteenth here and PreviewRefresh the fourteenth type there. Check
  // both lists side by side after any insertion.
  static constexpr std::array variants{
      VariantName{"config", "Config"},
      VariantName{"agent_ready", "AgentReady"},
      VariantName{"session_ready", "SessionReady"},
      VariantName{"session_info", "SessionInfo"},
      VariantName{"session_mode", "SessionMode"},
      VariantName{"command_menu", "CommandMenu"},
      VariantName{"permission_request", "PermissionRequest"},
      VariantName{"multi_agent_turn", "MultiAgentTurn"},
      VariantName{"subagent_status", "SubagentStatus"},
      VariantName{"subagent_acp_notification", "SubagentAcpNotification"},
      VariantName{"turn_status", "TurnStatus"},
      VariantName{"replay_start", "ReplayStart"},
      VariantName{"replay_done", "ReplayDone"},
      VariantName{"preview_refresh", "PreviewRefresh"},
      VariantName{"system_text", "SystemText"},
      VariantName{"acp_notification", "AcpNotification"},
      VariantName{"error", "Error"}};
  static constexpr auto variant_member = &tui::client::ChatEvent::value;
};

template <>
struct Describe<tui::client::ChatCommand> {
  static constexpr std::string_view name = "ChatCommand";
  static constexpr std::string_view tag = "type";
  // These words are written as well as read: to_json_text turns a ChatCommand holding Cancel into
  // a record tagged "cancel". The tag words use underscores although the field keys of the
  // commands are camel case.
  static constexpr std::array variants{VariantName{"message", "Message"},
                                       VariantName{"set_mode", "SetMode"},
                                       VariantName{"set_config_option", "SetConfigOption"},
                                       VariantName{"resume_session", "ResumeSession"},
                                       VariantName{"cancel", "Cancel"},
                                       VariantName{"permission_response", "PermissionResponse"}};
  static constexpr auto variant_member = &tui::client::ChatCommand::value;
};

}  // namespace qb::json
