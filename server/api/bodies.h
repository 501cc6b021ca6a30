#pragma once

// The request body and query records of the HTTP API, their wire form and their decoding.
//
// A JSON body is refused before its handler runs: 415 "Expected request with `Content-Type:
// application/json`" (no application/json or application/...+json media type), 413 "Failed to
// buffer the request body: length limit exceeded" (more than 2 MiB), 400 "Failed to parse the
// request body as JSON: <detail>" (not well-formed, empty, or more than white space after the
// value), 422 "Failed to deserialize the JSON body into the target type: <detail>" (well-formed
// JSON that does not fit the record). The detail is the key path of the failing value and ": "
// (left out at the record itself), the reader's message ("missing field `x`", "duplicate field
// `x`", "unknown variant `v`, expected one of ...", "invalid type: ..., expected struct Name")
// and " at line L column C". Unknown keys are skipped at every level; a key given twice refuses.
//
// A query (or a form body) is read as application/x-www-form-urlencoded text; a record that does
// not fit answers 400 "Failed to deserialize query string: <detail>" (no line and column). Text
// values are taken as they stand (a bare or empty value is the empty text), booleans are exactly
// "true" or "false", unsigned numbers are decimal digits with an optional leading "+".

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/agents/preferences/launcher.h"
#include "core/http/form.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/json/record_extras.h"
#include "core/profiles/connection.h"
#include "core/profiles/profile.h"
#include "core/pty/tool.h"
#include "server/api/api_error.h"
#include "server/web_server/http.h"

namespace qb::server::api {

// A refused body or query: its status and the whole plain-text answer.
using RequestRejection = ApiError;

// The largest JSON body read (2 MiB).
inline constexpr std::size_t kJsonBodyLimit = 2097152;

// ---- workspace bodies ----

struct WorkspacePathBody {
  std::string path;
};

struct CreateWorkspaceBody {
  std::string name;
};

struct WorkspaceOrderBody {
  std::vector<std::string> paths;
};

// ---- model profile bodies ----

// A profile without its id (the profile's own draft record, named for the API).
struct ModelProfileDraft : ::qb::profiles::ProfileDraft {};

struct ProfileOrderBody {
  std::vector<std::string> profile_ids;
};

// ---- launcher bodies ----

struct AgentProfileBody {
  std::string agent_id;
  std::optional<std::string> profile_id;
};

struct AgentWorkspaceBody {
  std::string agent_id;
  std::string workspace;
};

struct AgentLaunchArgsBody {
  std::string agent_id;
  ::qb::agents::preferences::AgentLaunchArgs launch_args;
};

struct SelectedAgentBody {
  std::string agent_id;
};

struct EnabledBody {
  bool enabled = false;
};

struct LocalAgentApiAgentBody {
  std::string agent_id;
  bool enabled = false;
};

struct ProfileConnectionBody {
  std::string profile_id;
  std::string agent_id;
  ::qb::profiles::ProfileConnectionPreference preference;
};

struct LaunchPlanBody {
  std::optional<std::string> agent_id;
  std::optional<std::string> profile_id;
  std::optional<std::string> launch_target;
  std::optional<std::string> session_id;
};

// ---- session and thread bodies ----

struct WorkspaceThreadInitRequest {
  std::optional<std::string> thread_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> profile_id;
  std::optional<std::string> session_id;
  std::optional<std::string> workspace_path;
};

struct CreateSessionBody {
  std::optional<::qb::pty::PtyTool> tool;
  std::optional<std::string> profile_id;
  std::optional<std::string> launch_target;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> project_path;
  std::optional<std::string> tmux_session;
  std::optional<std::string> theme;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

struct LaunchSessionsBatchBody {
  std::vector<std::string> agent_ids;
  std::vector<std::string> workspace_paths;
  std::optional<bool> include_archived;
  std::optional<std::uint64_t> limit;
};

struct LaunchSessionArchiveBody {
  std::optional<std::string> workspace_path;
};

// POST /mcp.
struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<json::Json> id;
  std::string method;
  std::optional<json::Json> params;
};

// ---- query records ----

// POST /api/chat/uploads and POST /preview/u/{slug}/chat/uploads.
struct UploadQuery {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
};

// GET /api/chat/files/download.
struct DownloadQuery {
  std::string uri;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  bool inline_ = false;  // "inline"
};

// GET /api/agents/{agent_id}/launch-sessions.
struct LaunchSessionListQuery {
  std::optional<std::string> workspace_path;
  std::optional<bool> include_archived;
  std::optional<std::uint64_t> limit;
};

// GET /api/pair/status.
struct PairStatusQuery {
  std::string sid;
};

// GET /ws (the PTY socket).
struct PtySocketQuery {
  std::optional<std::string> session_id;
  std::optional<std::string> token;
};

// GET /ws/chat.
struct ChatSocketQuery {
  std::optional<std::string> channel;
  std::optional<std::string> chat_id;
};

// POST /preview/s/{share_id}: the form body, read like a query.
struct ShareCodeForm {
  std::string code;
};

}  // namespace qb::server::api

namespace qb::json {

template <>
struct Describe<pty::PtyTool> {
  using E = pty::PtyTool;
  static constexpr std::string_view name = "PtyTool";
  static constexpr auto values = std::array{
      enum_value("generic", E::Generic),    enum_value("claude", E::Claude),
      enum_value("codex", E::Codex),        enum_value("pi", E::Pi),
      enum_value("gemini", E::Gemini),      enum_value("opencode", E::OpenCode),
      enum_value("cursor", E::Cursor),      enum_value("kiro", E::Kiro),
      enum_value("qwen-code", E::QwenCode),
  };
};

template <>
struct Describe<server::api::WorkspacePathBody> {
  using R = server::api::WorkspacePathBody;
  static constexpr std::string_view name = "WorkspacePathBody";
  static constexpr auto fields = std::tuple{field("path", &R::path)};
};

template <>
struct Describe<server::api::CreateWorkspaceBody> {
  using R = server::api::CreateWorkspaceBody;
  static constexpr std::string_view name = "CreateWorkspaceBody";
  static constexpr auto fields = std::tuple{field("name", &R::name)};
};

template <>
struct Describe<server::api::WorkspaceOrderBody> {
  using R = server::api::WorkspaceOrderBody;
  static constexpr std::string_view name = "WorkspaceOrderBody";
  static constexpr auto fields = std::tuple{field("paths", &R::paths)};
};

template <>
struct Describe<server::api::ModelProfileDraft> {
  using R = profiles::ProfileDraft;
  static constexpr std::string_view name = "ModelProfileDraft";
  static constexpr auto fields = Describe<profiles::ProfileDraft>::fields;
};

template <>
struct Describe<server::api::ProfileOrderBody> {
  using R = server::api::ProfileOrderBody;
  static constexpr std::string_view name = "ProfileOrderBody";
  static constexpr auto fields = std::tuple{field("profile_ids", &R::profile_ids)};
};

template <>
struct Describe<server::api::AgentProfileBody> {
  using R = server::api::AgentProfileBody;
  static constexpr std::string_view name = "AgentProfileBody";
  static constexpr auto fields = std::tuple{
      field("agentId", &R::agent_id),
      optional_field("profileId", &R::profile_id),
  };
};

template <>
struct Describe<server::api::AgentWorkspaceBody> {
  using R = server::api::AgentWorkspaceBody;
  static constexpr std::string_view name = "AgentWorkspaceBody";
  static constexpr auto fields = std::tuple{
      field("agentId", &R::agent_id),
      field("workspace", &R::workspace),
  };
};

template <>
struct Describe<server::api::AgentLaunchArgsBody> {
  using R = server::api::AgentLaunchArgsBody;
  static constexpr std::string_view name = "AgentLaunchArgsBody";
  static constexpr auto fields = std::tuple{
      field("agentId", &R::agent_id),
      field("launchArgs", &R::launch_args),
  };
};

template <>
struct Describe<server::api::SelectedAgentBody> {
  using R = server::api::SelectedAgentBody;
  static constexpr std::string_view name = "SelectedAgentBody";
  static constexpr auto fields = std::tuple{field("agentId", &R::agent_id)};
};

template <>
struct Describe<server::api::EnabledBody> {
  using R = server::api::EnabledBody;
  static constexpr std::string_view name = "EnabledBody";
  static constexpr auto fields = std::tuple{field("enabled", &R::enabled)};
};

template <>
struct Describe<server::api::LocalAgentApiAgentBody> {
  using R = server::api::LocalAgentApiAgentBody;
  static constexpr std::string_view name = "LocalAgentApiAgentBody";
  static constexpr auto fields = std::tuple{
      field("agent_id", &R::agent_id),
      field("enabled", &R::enabled),
  };
};

template <>
struct Describe<server::api::ProfileConnectionBody> {
  using R = server::api::ProfileConnectionBody;
  static constexpr std::string_view name = "ProfileConnectionBody";
  static constexpr auto fields = std::tuple{
      field("profileId", &R::profile_id),
      field("agentId", &R::agent_id),
      field("preference", &R::preference),
  };
};

template <>
struct Describe<server::api::LaunchPlanBody> {
  using R = server::api::LaunchPlanBody;
  static constexpr std::string_view name = "LaunchPlanBody";
  static constexpr auto fields = std::tuple{
      optional_field("agentId", &R::agent_id),
      optional_field("profileId", &R::profile_id),
      optional_field("launchTarget", &R::launch_target),
      optional_field("sessionId", &R::session_id),
  };
};

template <>
struct Describe<server::api::WorkspaceThreadInitRequest> {
  using R = server::api::WorkspaceThreadInitRequest;
  static constexpr std::string_view name = "WorkspaceThreadInitRequest";
  static constexpr auto fields = std::tuple{
      optional_field("thread_id", &R::thread_id),
      optional_field("agent_id", &R::agent_id),
      optional_field("profile_id", &R::profile_id),
      optional_field("session_id", &R::session_id),
      optional_field("workspace_path", &R::workspace_path),
  };
};

template <>
struct Describe<server::api::CreateSessionBody> {
  using R = server::api::CreateSessionBody;
  static constexpr std::string_view name = "CreateSessionBody";
  static constexpr auto fields = std::tuple{
      optional_field("tool", &R::tool),
      optional_field("profile_id", &R::profile_id),
      optional_field("launch_target", &R::launch_target),
      optional_field("resume_session_id", &R::resume_session_id),
      optional_field("project_path", &R::project_path),
      optional_field("tmux_session", &R::tmux_session),
      optional_field("theme", &R::theme),
      optional_field("cols", &R::cols),
      optional_field("rows", &R::rows),
  };
};

template <>
struct Describe<server::api::LaunchSessionsBatchBody> {
  using R = server::api::LaunchSessionsBatchBody;
  static constexpr std::string_view name = "LaunchSessionsBatchBody";
  static constexpr auto fields = std::tuple{
      field("agent_ids", &R::agent_ids),
      field("workspace_paths", &R::workspace_paths),
      optional_field("include_archived", &R::include_archived),
      optional_field("limit", &R::limit),
  };
};

template <>
struct Describe<server::api::LaunchSessionArchiveBody> {
  using R = server::api::LaunchSessionArchiveBody;
  static constexpr std::string_view name = "LaunchSessionArchiveBody";
  static constexpr auto fields = std::tuple{optional_field("workspace_path", &R::workspace_path)};
};

template <>
struct Describe<server::api::JsonRpcRequest> {
  using R = server::api::JsonRpcRequest;
  static constexpr std::string_view name = "JsonRpcRequest";
  static constexpr auto fields = std::tuple{
      field("jsonrpc", &R::jsonrpc),
      optional_field("id", &R::id),
      field("method", &R::method),
      optional_field("params", &R::params),
  };
};

template <>
struct Describe<server::api::UploadQuery> {
  using R = server::api::UploadQuery;
  static constexpr std::string_view name = "UploadQuery";
  static constexpr auto fields = std::tuple{
      optional_field("filename", &R::filename),
      optional_field("mime_type", &R::mime_type),
  };
};

template <>
struct Describe<server::api::DownloadQuery> {
  using R = server::api::DownloadQuery;
  static constexpr std::string_view name = "DownloadQuery";
  static constexpr auto fields = std::tuple{
      field("uri", &R::uri),
      optional_field("name", &R::name),
      optional_field("mime_type", &R::mime_type),
      default_field("inline", &R::inline_),
  };
};

template <>
struct Describe<server::api::LaunchSessionListQuery> {
  using R = server::api::LaunchSessionListQuery;
  static constexpr std::string_view name = "LaunchSessionListQuery";
  static constexpr auto fields = std::tuple{
      optional_field("workspace_path", &R::workspace_path),
      optional_field("include_archived", &R::include_archived),
      optional_field("limit", &R::limit),
  };
};

template <>
struct Describe<server::api::PairStatusQuery> {
  using R = server::api::PairStatusQuery;
  static constexpr std::string_view name = "PairStatusQuery";
  static constexpr auto fields = std::tuple{field("sid", &R::sid)};
};

template <>
struct Describe<server::api::PtySocketQuery> {
  using R = server::api::PtySocketQuery;
  static constexpr std::string_view name = "PtySocketQuery";
  static constexpr auto fields = std::tuple{
      optional_field("session_id", &R::session_id),
      optional_field("token", &R::token),
  };
};

template <>
struct Describe<server::api::ChatSocketQuery> {
  using R = server::api::ChatSocketQuery;
  static constexpr std::string_view name = "ChatSocketQuery";
  static constexpr auto fields = std::tuple{
      optional_field("channel", &R::channel),
      optional_field("chat_id", &R::chat_id),
  };
};

template <>
struct Describe<server::api::ShareCodeForm> {
  using R = server::api::ShareCodeForm;
  static constexpr std::string_view name = "ShareCodeForm";
  static constexpr auto fields = std::tuple{field("code", &R::code)};
};

}  // namespace qb::json

namespace qb::server::api {

namespace detail {

// 415 or 413 when the request cannot carry a JSON body (content type, then size).
std::optional<RequestRejection> refuse_json_request(const web_server::Request& request);
// 400 (syntax, text after the value) or 422 (the value does not fit the record).
RequestRejection body_refusal(json::TracedReadError error);
// 400 "Failed to deserialize query string: <detail>".
RequestRejection query_refusal(std::string detail);

// Reading one query value by the member's kind; false with the reason in `error`.
bool read_query_value(const std::string& text, std::string& out, std::string& error);
bool read_query_value(const std::string& text, bool& out, std::string& error);
bool read_query_value(const std::string& text, std::uint64_t& out, std::string& error);
template <class V>
bool read_query_value(const std::string& text, std::optional<V>& out, std::string& error) {
  return read_query_value(text, out.emplace(), error);
}

}  // namespace detail

// The request's JSON body as record T, or its refusal.
template <class T>
std::expected<T, RequestRejection> decode_json_body(const web_server::Request& request) {
  if (auto refused = detail::refuse_json_request(request)) return std::unexpected(*refused);
  auto value = json::read_record_traced<T>(request.body);
  if (!value) return std::unexpected(detail::body_refusal(std::move(value.error())));
  return std::move(*value);
}

// The request's JSON body as any JSON value (object key order kept), or its refusal (415, 413,
// 400; 422 for a key that repeats in an object, as a record's body is refused).
std::expected<json::Json, RequestRejection> decode_json_value(const web_server::Request& request);

// A query string (the text after "?", or a form body) as record T, or its refusal (400).
template <class T>
std::expected<T, RequestRejection> decode_query(std::string_view query) {
  constexpr std::size_t N = json::detail::field_count<T>();
  constexpr auto keys = json::detail::field_keys<T>();
  T out{};
  std::array<bool, N> seen{};
  for (const auto& [name, value] : http::form_decode(query)) {
    std::size_t which = N;
    for (std::size_t f = 0; f < N; ++f) {
      if (keys[f] == name) {
        which = f;
        break;
      }
    }
    if (which == N) continue;
    if (seen[which])
      return std::unexpected(detail::query_refusal("duplicate field `" + name + "`"));
    seen[which] = true;
    std::string error;
    bool ok = json::detail::dispatch(which, std::make_index_sequence<N>{}, [&](auto I) {
      const auto& f = std::get<decltype(I)::value>(json::Describe<T>::fields);
      return detail::read_query_value(value, out.*f.member, error);
    });
    if (!ok) return std::unexpected(detail::query_refusal(name + ": " + error));
  }
  std::optional<RequestRejection> missing;
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (
        [&] {
          const auto& f = std::get<Is>(json::Describe<T>::fields);
          if (seen[Is] || missing) return;
          if (f.presence == json::Presence::Required) {
            missing = detail::query_refusal("missing field `" + std::string(f.key) + "`");
            return;
          }
          json::detail::apply_default(f, out);
        }(),
        ...);
  }
  (std::make_index_sequence<N>{});
  if (missing) return std::unexpected(std::move(*missing));
  return out;
}

// The request's query as record T.
template <class T>
std::expected<T, RequestRejection> decode_query(const web_server::Request& request) {
  return decode_query<T>(std::string_view(request.query));
}

}  // namespace qb::server::api
