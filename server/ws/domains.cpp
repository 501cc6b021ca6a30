#include "server/ws/domains.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.h"
#include "core/rt/blocking.h"
#include "core/rt/race.h"
#include "core/util/overloaded.h"
#include "server/web_server/bridge_recording_send.h"
#include "server/web_server/origin.h"
#include "server/ws/domains_payloads.h"

namespace qb::server::ws::domains {

namespace asio = boost::asio;
using web_server::WebSocket;

namespace {

constexpr std::string_view kLogTarget = "server::web_server::ws_domains";

// Builds the whole current list as JSON text.
using Snapshot = std::function<asio::awaitable<std::string>()>;

// Reads the client's messages (and drops them) until it leaves.
asio::awaitable<void> until_client_leaves(std::shared_ptr<WebSocket> socket) {
  // (g++ 12 miscompiles a co_await in a loop condition; keep it in the body.)
  for (;;) {
    auto message = co_await socket->receive();
    if (!message) co_return;
  }
}

// Sends the whole list now and again after every change notice; ends when a send fails or the
// source's broadcast closes. Without a source only the first list is sent.
template <class Receiver>
asio::awaitable<void> send_lists(std::shared_ptr<WebSocket> socket, std::string label,
                                 std::optional<Receiver> receiver, Snapshot snapshot) {
  std::string first = co_await snapshot();
  const bool sent = co_await web_server::send_frame(socket, false, std::move(first));
  if (!sent) co_return;
  if (!receiver) {
    // No source, so nothing changes: wait (until the client leaves).
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return;
  }
  for (;;) {
    auto notice = co_await receiver->recv();
    if (!notice) {
      if (notice.error().is_closed()) co_return;
      if (notice.error().is_lagged()) {
        log::info(kLogTarget, "[Quillbay][{}] lagged by {}, sending fresh", label,
                  notice.error().lagged());
      }
    }
    std::string list = co_await snapshot();
    const bool again = co_await web_server::send_frame(socket, false, std::move(list));
    if (!again) co_return;
  }
}

// The tunnel records as the manager gives them today: it keeps no start time, so uptime_secs is
// 0. {"provider","url","status":{"state",...},"uptime_secs"}
json::Json text_or_null(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

json::Json tunnel_status(const tunnels::TunnelStatus& status) {
  json::Json out = json::Json::object();
  std::visit(util::Overloaded{
                 [&](const tunnels::Running&) { out["state"] = "running"; },
                 [&](const tunnels::AwaitingApproval& s) {
                   out["state"] = "awaiting_approval";
                   out["url"] = s.url;
                 },
                 [&](const tunnels::Stopped& s) {
                   out["state"] = "stopped";
                   out["reason"] = s.reason;
                 },
                 [&](const tunnels::Failed& s) {
                   out["state"] = "failed";
                   out["error"] = s.error;
                 },
             },
             status);
  return out;
}

json::Json tunnel_runtime(const tunnels::TunnelState& state) {
  json::Json out = json::Json::object();
  out["provider"] = state.provider;
  out["url"] = text_or_null(state.public_url);
  out["status"] = tunnel_status(state.status);
  out["uptime_secs"] = 0;
  return out;
}

json::Json tunnels_payload(const std::vector<tunnels::TunnelState>& states) {
  json::Json out = json::Json::array();
  for (const auto& state : states) out.push_back(tunnel_runtime(state));
  return out;
}

template <class Receiver>
asio::awaitable<void> stream_snapshots(std::shared_ptr<WebSocket> socket, std::string label,
                                       std::optional<Receiver> receiver, Snapshot snapshot) {
  // The reader only watches for the client's end; the lists go out from the other side. Either
  // ending ends the connection.
  (void)co_await rt::race_guarded(
      until_client_leaves(socket),
      send_lists(socket, std::move(label), std::move(receiver), std::move(snapshot)));
}

asio::awaitable<std::string> sessions_snapshot(std::shared_ptr<pty::PtyManager> manager) {
  if (!manager) co_return "[]";
  co_return json::to_compact(sessions_payload(manager->sessions()->entries()));
}

asio::awaitable<std::string> channels_snapshot(channels::monitor::ChannelMonitor monitor) {
  if (!monitor) co_return "[]";
  co_return json::to_compact(channels_payload(co_await monitor->list()));
}

asio::awaitable<std::string> tunnels_snapshot(std::shared_ptr<tunnels::TunnelManager> tunnels) {
  if (!tunnels) co_return "[]";
  auto states = co_await tunnels->status_list();
  if (!states) co_return "[]";
  co_return json::to_compact(tunnels_payload(*states));
}

asio::awaitable<std::string> agents_runtime_snapshot(
    std::shared_ptr<workspace::manager::WorkspaceManager> workspaces) {
  if (!workspaces) co_return "[]";
  auto views = co_await workspaces->list_thread_runtimes();
  // The profile labels are read from the profile store. (g++ 12 mishandles a capturing lambda
  // built inside a co_await expression: it is named first.)
  auto job = [views = std::move(views)] { return json::to_compact(agents_runtime_payload(views)); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// The upgrade of one status socket over `source` (null: an absent service, whose list is empty
// and never changes). `list` builds the JSON text of the source's whole list.
template <class Source, class List>
web_server::WsAnswer upgrade(const web_server::WebServerState& state,
                             const web_server::Request& request, std::string label,
                             std::shared_ptr<Source> source, List list) {
  if (!web_server::request_origin_allowed(state, request.headers)) {
    return web_server::empty_response(403);
  }
  using Receiver = decltype(source->subscribe());
  return web_server::WsSession{[label = std::move(label), source = std::move(source),
                                list = std::move(list)](std::shared_ptr<WebSocket> socket) {
    // Subscribed before the first list is built, so a change made meanwhile still leads to a
    // second list.
    std::optional<Receiver> receiver;
    if (source) receiver.emplace(source->subscribe());
    return stream_snapshots(std::move(socket), label, std::move(receiver),
                            [source, list] { return list(source); });
  }};
}

}  // namespace

asio::awaitable<web_server::WsAnswer> ws_channels(const web_server::WebServerState& state,
                                                  web_server::Request& request) {
  channels::monitor::ChannelMonitor monitor = state.channels ? state.channels->monitor : nullptr;
  co_return upgrade(state, request, "ws/channels", std::move(monitor), channels_snapshot);
}

asio::awaitable<web_server::WsAnswer> ws_tunnels(const web_server::WebServerState& state,
                                                 web_server::Request& request) {
  co_return upgrade(state, request, "ws/tunnels", state.tunnels, tunnels_snapshot);
}

asio::awaitable<web_server::WsAnswer> ws_sessions(const web_server::WebServerState& state,
                                                  web_server::Request& request) {
  co_return upgrade(state, request, "ws/sessions", state.pty_manager, sessions_snapshot);
}

asio::awaitable<web_server::WsAnswer> ws_agents_runtime(const web_server::WebServerState& state,
                                                        web_server::Request& request) {
  auto workspaces = state.channels ? state.channels->workspaces : nullptr;
  co_return upgrade(state, request, "ws/agents/runtime", std::move(workspaces),
                    agents_runtime_snapshot);
}

}  // namespace qb::server::ws::domains
