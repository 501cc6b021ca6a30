/*
 * Handlers behind the runtime endpoints: each is a coroutine that takes the shared server state
 * and one request and turns the outcome into a response. Channel requests go to the monitor held
 * in the state, thread requests to the workspace manager, and tunnels and PTY sessions to their
 * own managers. A missing workspace, tunnel or PTY manager is answered as an empty listing or a
 * 404. Settings reload and the runtime payload go through run_bounded, so a timeout or an
 * exception still ends in an answer.
 */
#include "server/api/runtime.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/config/settings.h"
#include "core/log/log.h"
#include "server/api/answers.h"
#include "server/api/channels.h"
#include "server/api/runtime_blocking.h"
#include "server/api/runtime_channels.h"
#include "server/api/sessions_pty.h"
#include "server/ws/domains_payloads.h"

namespace qb::server::api::runtime {

namespace asio = boost::asio;
using web_server::Request;
using web_server::Response;
using web_server::WebServerState;

namespace {

// Empty when the server has no channels. The handlers pass it on as it is, so the channel
// functions they call have to accept an empty monitor.
channels::monitor::ChannelMonitor monitor_of(const WebServerState& state) {
  return state.channels ? state.channels->monitor : nullptr;
}

std::shared_ptr<workspace::manager::WorkspaceManager> workspaces_of(const WebServerState& state) {
  return state.channels ? state.channels->workspaces : nullptr;
}

Response text_answer(std::expected<std::string, ApiError> answer) {
  if (!answer) return failure_answer(answer.error());
  return web_server::text_response(200, std::move(*answer));
}

}  // namespace

asio::awaitable<Response> list_channels(const WebServerState& state, Request& request) {
  (void)request;
  auto listing = channels_list_body(monitor_of(state));
  co_return web_server::json_response(200, co_await std::move(listing));
}

asio::awaitable<Response> start_channel(const WebServerState& state, Request& request) {
  // The api:: prefix reaches the function in the outer namespace; unqualified, the name would find
  // this handler and hide the other. The kind is copied into a string that the step can own.
  auto step = api::start_channel(monitor_of(state), std::string(request.param("kind")));
  co_return text_answer(co_await std::move(step));
}

asio::awaitable<Response> stop_channel(const WebServerState& state, Request& request) {
  auto step = runtime::stop_channel(monitor_of(state), std::string(request.param("kind")));
  co_return text_answer(co_await std::move(step));
}

asio::awaitable<Response> restart_channel(const WebServerState& state, Request& request) {
  auto step = runtime::restart_channel(monitor_of(state), std::string(request.param("kind")));
  co_return text_answer(co_await std::move(step));
}

asio::awaitable<Response> sync_channels(const WebServerState& state, Request& request) {
  (void)request;
  auto monitor = monitor_of(state);
  auto sync = runtime::sync_channels(std::move(monitor));
  const auto report = co_await std::move(sync);
  if (!report) co_return failure_answer(report.error());
  co_return json_answer(*report);
}

asio::awaitable<Response> reload_settings(const WebServerState& state, Request& request) {
  (void)state;
  (void)request;
  auto job = [] { return config::reload_settings(); };
  // An empty result means the reload threw or passed the 30 second default limit. After a timeout
  // the job still runs on, so the settings can change even though the client got a 500.
  const auto reloaded = co_await run_bounded(std::move(job));
  if (reloaded) co_return json_value_answer(json::Json{{"ok", true}});
  co_return failure_answer(ApiError{500, std::string(kBackgroundFailed)});
}

asio::awaitable<Response> agent_runtimes(const WebServerState& state, Request& request) {
  (void)request;
  // The shared pointer is held for the whole coroutine, so the manager outlives the await below.
  const auto manager = workspaces_of(state);
  if (!manager) co_return web_server::json_response(200, "[]");
  auto views = co_await manager->list_thread_runtimes();
  // Named: g++ 12 mis-moves lambdas built inside a co_await expression.
  auto job = [views = std::move(views)] { return ws::domains::agents_runtime_payload(views); };
  auto payload = co_await run_bounded(std::move(job));
  // A failed or late payload is logged and then answered as an empty array with status 200, the
  // same as having no manager.
  if (!payload) log::warn("server::api", "agents runtime listing failed or timed out");
  co_return json_value_answer(payload ? *payload : json::Json::array());
}

asio::awaitable<Response> stop_tunnel(const WebServerState& state, Request& request) {
  const std::string provider(request.param("provider"));
  bool stopped = false;
  if (state.tunnels) {
    auto result = co_await state.tunnels->stop_tunnel(provider);
    // Both the call must succeed and its value must be true; an error, false and a missing tunnel
    // manager all lead to the same 404.
    stopped = result && *result;
  }
  if (!stopped) co_return web_server::text_response(404, "Tunnel " + provider + " not found");
  co_return web_server::text_response(200, "Killed tunnel " + provider);
}

asio::awaitable<Response> shutdown_thread_host(const WebServerState& state, Request& request) {
  const std::string thread_id(request.param("thread_id"));
  const auto manager = workspaces_of(state);
  const auto missing = web_server::text_response(404, "No live host for thread " + thread_id);
  if (!manager) co_return missing;
  const auto views = co_await manager->list_thread_runtimes();
  // The registry is asked only for a thread found in the listing, so an unknown id ends in 404
  // here.
  const bool live = std::ranges::any_of(
      views, [&](const auto& view) { return view.status.thread_id.as_str() == thread_id; });
  if (!live) co_return missing;
  auto handle = co_await manager->runtime_registry().get(workspace::WorkspaceThreadId(thread_id));
  // The host may have gone between the listing and this lookup. Then there is nothing to stop and
  // the answer is still 200.
  if (handle && *handle) co_await (**handle)->stop();
  co_return web_server::text_response(200, "Host stopped for thread " + thread_id);
}

asio::awaitable<Response> kill_pty_session(const WebServerState& state, Request& request) {
  const std::string text(request.param("session_id"));
  // Malformed text is a 400, while a well-formed id with no session behind it is a 404 below.
  const auto id = sessions::parse_session_id(text);
  if (!id) co_return web_server::text_response(400, "Invalid session id: " + text);
  if (!state.pty_manager || !state.pty_manager->kill_session(*id))
    co_return web_server::text_response(404, "PTY session " + text + " not found");
  co_return web_server::text_response(200, "Killed pty " + text);
}

}  // namespace qb::server::api::runtime
