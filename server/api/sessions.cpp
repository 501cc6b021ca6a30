#include "server/api/sessions.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/json/record.h"
#include "core/pty/runtime.h"
#include "server/api/launcher_request.h"
#include "server/api/sessions_pty.h"
#include "server/api/sessions_thread.h"

namespace qb::server::api::sessions {
namespace {

struct CreateSessionBody {
  std::optional<std::string> tool;
  std::optional<std::string> profile_id;
  std::optional<std::string> launch_target;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> project_path;
  std::optional<std::string> tmux_session;
  std::optional<std::string> theme;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

struct WorkspaceThreadInitRequest {
  std::optional<std::string> thread_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> profile_id;
  std::optional<std::string> session_id;
  std::optional<std::string> workspace_path;
};

}  // namespace
}  // namespace qb::server::api::sessions

namespace qb::json {

template <>
struct Describe<server::api::sessions::CreateSessionBody> {
  using R = server::api::sessions::CreateSessionBody;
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
struct Describe<server::api::sessions::WorkspaceThreadInitRequest> {
  using R = server::api::sessions::WorkspaceThreadInitRequest;
  static constexpr std::string_view name = "WorkspaceThreadInitRequest";
  static constexpr auto fields = std::tuple{
      optional_field("thread_id", &R::thread_id),
      optional_field("agent_id", &R::agent_id),
      optional_field("profile_id", &R::profile_id),
      optional_field("session_id", &R::session_id),
      optional_field("workspace_path", &R::workspace_path),
  };
};

}  // namespace qb::json

namespace qb::server::api::sessions {
namespace {

using web_server::Request;
using web_server::Response;
using web_server::WebServerState;

std::expected<CreateSessionInput, ApiError> session_input(CreateSessionBody body) {
  CreateSessionInput input;
  if (body.tool) {
    input.tool = pty::tool_from_serialized(*body.tool);
    if (!input.tool) {
      return std::unexpected(ApiError{
          422, fmt::format("Failed to deserialize the JSON body into the target type: tool: "
                           "unknown variant `{}`, expected one of `generic`, `claude`, `codex`, "
                           "`pi`, `gemini`, `opencode`, `cursor`, `kiro`, `qwen-code`",
                           *body.tool)});
    }
  }
  input.profile_id = std::move(body.profile_id);
  input.launch_target = std::move(body.launch_target);
  input.resume_session_id = std::move(body.resume_session_id);
  input.project_path = std::move(body.project_path);
  input.tmux_session = std::move(body.tmux_session);
  input.theme = std::move(body.theme);
  input.cols = body.cols;
  input.rows = body.rows;
  return input;
}

Response service_missing(std::string_view what) {
  return web_server::text_response(503, fmt::format("{} is not running", what));
}

}  // namespace

boost::asio::awaitable<Response> list_sessions(const WebServerState& state, Request& request) {
  (void)request;
  if (!state.pty_manager) co_return service_missing("PTY manager");
  json::Json out = json::Json::array();
  for (const auto& entry : state.pty_manager->sessions()->entries()) {
    out.push_back(session_list_item(entry));
  }
  co_return web_server::json_response(200, json::to_compact(out));
}

boost::asio::awaitable<Response> create_session(const WebServerState& state, Request& request) {
  if (!state.pty_manager) co_return service_missing("PTY manager");
  auto body = launcher::read_json_body<CreateSessionBody>(request);
  if (!body) co_return launcher::failure(body.error());
  auto input = session_input(std::move(*body));
  if (!input) co_return launcher::failure(input.error());
  auto creating = create_pty_session(*state.pty_manager, std::move(*input));
  auto created = co_await std::move(creating);
  if (!created) co_return launcher::failure(created.error());
  co_return web_server::json_response(200, json::to_compact(session_info(*created)));
}

boost::asio::awaitable<Response> delete_session(const WebServerState& state, Request& request) {
  if (!state.pty_manager) co_return service_missing("PTY manager");
  const std::string text(request.param("session_id"));
  const auto id = parse_session_id(text);
  if (!id) co_return web_server::text_response(400, "Invalid session_id");
  if (!state.pty_manager->kill_session(*id)) {
    co_return web_server::text_response(404, fmt::format("Session {} not found", text));
  }
  co_return web_server::text_response(200, fmt::format("Session {} deleted", text));
}

boost::asio::awaitable<Response> list_tmux_sessions(const WebServerState& state, Request& request) {
  (void)state;
  (void)request;
  // Both probes run tmux as a child with a time limit, without blocking the runtime thread.
  TmuxSessionsResponse out;
  out.available = co_await pty::runtime::tmux_available();
  if (out.available) out.sessions = co_await pty::runtime::list_tmux_sessions();
  co_return launcher::json_answer(out);
}

boost::asio::awaitable<Response> init_workspace_thread(const WebServerState& state,
                                                       Request& request) {
  if (!state.channels || !state.channels->workspaces)
    co_return service_missing("workspace manager");
  auto body = launcher::read_json_body<WorkspaceThreadInitRequest>(request);
  if (!body) co_return launcher::failure(body.error());
  ThreadInitInput input{std::move(body->thread_id), std::move(body->agent_id),
                        std::move(body->profile_id), std::move(body->session_id),
                        std::move(body->workspace_path)};
  auto initializing = init_thread(*state.channels->workspaces, std::move(input));
  auto answer = co_await std::move(initializing);
  if (!answer) co_return launcher::failure(answer.error());
  co_return launcher::json_answer(*answer);
}

}  // namespace qb::server::api::sessions
