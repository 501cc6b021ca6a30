/*
 * Serves the PTY session, tmux and workspace thread endpoints as thin coroutines over the managers
 * held in the server state. A handler checks that its manager exists, decodes the body or path id,
 * hands the work to a helper or manager, and turns the result into a response. Errors leave early
 * as plain text, so the success answer is the last statement of each handler.
 */
#include "server/api/sessions.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/pty/runtime.h"
#include "server/api/answers.h"
#include "server/api/bodies.h"
#include "server/api/sessions_pty.h"
#include "server/api/sessions_thread.h"
#include "server/ws/domains_payloads.h"

namespace qb::server::api::sessions {
namespace {

using web_server::Request;
using web_server::Response;
using web_server::WebServerState;

// The name given starts the sentence, so "PTY manager" answers 503 with "PTY manager is not
// running".
Response service_missing(std::string_view what) {
  return web_server::text_response(503, fmt::format("{} is not running", what));
}

}  // namespace

boost::asio::awaitable<Response> list_sessions(const WebServerState& state, Request& request) {
  (void)request;
  if (!state.pty_manager) co_return service_missing("PTY manager");
  co_return web_server::json_response(
      200,
      json::to_compact(ws::domains::sessions_payload(state.pty_manager->sessions()->entries())));
}

boost::asio::awaitable<Response> create_session(const WebServerState& state, Request& request) {
  if (!state.pty_manager) co_return service_missing("PTY manager");
  auto body = decode_json_body<CreateSessionBody>(request);
  if (!body) co_return failure_answer(body.error());
  // The decoded body is moved into the call and must not be read after this line.
  auto creating = create_pty_session(*state.pty_manager, std::move(*body));
  auto created = co_await std::move(creating);
  if (!created) co_return failure_answer(created.error());
  co_return web_server::json_response(200, json::to_compact(session_info(*created)));
}

// The checks run in a fixed order: no manager is 503, an id that does not parse is 400, and an id
// the manager could not kill is 404. The messages repeat the id as the client sent it, not its
// parsed form.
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

// Unlike delete_session, this parses the id before looking at the manager and folds a missing
// manager into the 404. Without a manager, a malformed id therefore answers 400 here but 503
// there.
boost::asio::awaitable<Response> kill_pty_session(const WebServerState& state, Request& request) {
  const std::string text(request.param("session_id"));
  const auto id = parse_session_id(text);
  if (!id) co_return web_server::text_response(400, "Invalid session id: " + text);
  if (!state.pty_manager || !state.pty_manager->kill_session(*id))
    co_return web_server::text_response(404, "PTY session " + text + " not found");
  co_return web_server::text_response(200, "Killed pty " + text);
}

boost::asio::awaitable<Response> list_tmux_sessions(const WebServerState& state, Request& request) {
  (void)state;
  (void)request;
  // Both probes run tmux as a child with a time limit, without blocking the runtime thread.
  TmuxSessionsResponse out;
  out.available = co_await pty::runtime::tmux_available();
  // The sessions are asked for only when tmux is there; otherwise the answer says available is
  // false and leaves the list at its default.
  if (out.available) out.sessions = co_await pty::runtime::list_tmux_sessions();
  co_return json_answer(out);
}

boost::asio::awaitable<Response> init_workspace_thread(const WebServerState& state,
                                                       Request& request) {
  // The order matters: channels must be known to exist before its workspaces member is read, and
  // that pointer is dereferenced below.
  if (!state.channels || !state.channels->workspaces)
    co_return service_missing("workspace manager");
  auto body = decode_json_body<WorkspaceThreadInitRequest>(request);
  if (!body) co_return failure_answer(body.error());
  auto initializing = init_thread(*state.channels->workspaces, std::move(*body));
  auto answer = co_await std::move(initializing);
  if (!answer) co_return failure_answer(answer.error());
  co_return json_answer(*answer);
}

}  // namespace qb::server::api::sessions
