#include "server/ws/chat_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>
#include <vector>

#include "core/agents/preferences/resolvers.h"
#include "core/channels/key_pair.h"
#include "core/channels/transport_websocket/chat_connection.h"
#include "core/log/log.h"
#include "core/resources/agents.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/workspace/manager/manager.h"
#include "server/ws/chat_input.h"

namespace qb::server::ws::chat {

namespace {

namespace asio = boost::asio;
namespace websocket = channels::transport_websocket;
using channels::ChannelOutput;
using web_server::WebSocket;

// How long the end of a connection waits for its aborted writer to let go of the socket.
constexpr std::chrono::seconds kWriterUnwindLimit{2};

bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

// The next item of either queue: whichever has one (chosen at random when both do), else the
// first to get one. Nothing once both are closed. `*_open` track the queues seen closed.
asio::awaitable<std::optional<ChatEvent>> next_item(rt::Receiver<ChannelOutput>& events,
                                                    rt::Receiver<ChatEvent>& direct,
                                                    bool& events_open, bool& direct_open,
                                                    std::vector<ChatEvent>& ready) {
  auto take_event = [&]() -> std::optional<ChatEvent> {
    auto item = events.try_recv();
    if (item) return ChatEvent::from_output(std::move(*item));
    if (item.error() == rt::TryError::Closed) events_open = false;
    return std::nullopt;
  };
  auto take_direct = [&]() -> std::optional<ChatEvent> {
    auto item = direct.try_recv();
    if (item) return std::move(*item);
    if (item.error() == rt::TryError::Closed) direct_open = false;
    return std::nullopt;
  };
  for (;;) {
    if (!ready.empty()) {
      ChatEvent first = std::move(ready.front());
      ready.erase(ready.begin());
      co_return first;
    }
    const bool direct_first = coin();
    std::optional<ChatEvent> item;
    if (direct_first && direct_open) item = take_direct();
    if (!item && events_open) item = take_event();
    if (!item && !direct_first && direct_open) item = take_direct();
    if (item) co_return item;
    if (!events_open && !direct_open) co_return std::nullopt;
    if (!direct_open) {
      auto output = co_await events.recv();
      if (!output) co_return std::nullopt;
      co_return ChatEvent::from_output(std::move(*output));
    }
    if (!events_open) co_return co_await direct.recv();
    // Both are open and empty: wait for the first item. A receive that lost the race has either
    // taken nothing or completed with its item, which is kept for the next call.
    auto ex = co_await asio::this_coro::executor;
    auto [order, event_error, event_item, direct_error, direct_item] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, events.recv(), asio::deferred),
            asio::co_spawn(ex, direct.recv(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto keep = [&](bool from_events) {
      if (from_events) {
        if (event_error) return;
        if (event_item)
          ready.push_back(ChatEvent::from_output(std::move(*event_item)));
        else
          events_open = false;
      } else {
        if (direct_error) return;
        if (direct_item)
          ready.push_back(std::move(*direct_item));
        else
          direct_open = false;
      }
    };
    keep(order[0] == 0);
    keep(order[0] != 0);
  }
}

// The agents offered to the client: the enabled agents in their order, the bound agent after
// them when it is missing; ids the catalog does not know are left out.
std::vector<AgentInfo> agent_list(const config::Settings& settings,
                                  const std::optional<std::string>& bound) {
  std::vector<std::string> ids = settings.enabled_agents;
  if (bound && std::find(ids.begin(), ids.end(), *bound) == ids.end()) ids.push_back(*bound);
  std::vector<AgentInfo> agents;
  for (const std::string& id : ids) {
    const resources::AgentDef* def = resources::agent_def(id);
    if (def == nullptr) continue;
    agents.push_back({id, def->display_name, def->description, def->requires_profile});
  }
  return agents;
}

// The frame loop: each text frame that gives an input is handed to the connection and carried
// out before the next frame is read. Ends with the socket, or with the owner gone.
asio::awaitable<websocket::ChatResult<void>> read_frames(
    websocket::ChatConnection& connection, WebSocket& socket, const std::string& user_id,
    const rt::UnboundedSender<ChatEvent>& direct) {
  for (;;) {
    std::optional<web_server::WsMessage> frame = co_await socket.receive();
    if (!frame) co_return websocket::ChatResult<void>{};
    if (frame->binary) continue;
    std::optional<WebInput> input = parse_web_message(connection.route(), user_id, frame->data);
    if (!input) continue;
    const auto* answer = std::get_if<WebInput::PermissionResponse>(&input->kind);
    const std::string request_id = answer != nullptr ? answer->request_id : std::string();
    auto done = co_await connection.handle(std::move(*input));
    if (done) continue;
    if (done.error().kind() == websocket::ChatError::Kind::OwnerGone) co_return done;
    // A permission answer that did not reach the agent: told to this connection only.
    log::write(log::Level::Warn, kLogTarget, "web permission response ignored",
               {{"request_id", request_id}, {"error", done.error().message()}});
    (void)direct.send(ChatEvent::permission_ignored(request_id, done.error().message()));
  }
}

}  // namespace

websocket::ChatServices chat_services(const web_server::WebServerState& state) {
  return websocket::ChatServices{state.channels->plugin_host, state.channels->workspaces,
                                 state.channels->ingress, *state.web_channels};
}

asio::awaitable<bool> send_json(WebSocket& socket, const ChatEvent& event) {
  auto text = event.serialize();
  if (!text) {
    log::write(log::Level::Error, kLogTarget, "ws_chat serialize failed",
               {{"error", text.error()}});
    co_return true;
  }
  // A named message: g++ 12 does not keep a braced temporary argument alive for the coroutine.
  web_server::WsMessage message{false, std::move(*text)};
  co_return co_await socket.send(std::move(message));
}

asio::awaitable<void> run_writer(rt::Receiver<ChannelOutput> events, rt::Receiver<ChatEvent> direct,
                                 std::shared_ptr<WebSocket> socket) {
  bool events_open = true;
  bool direct_open = true;
  std::vector<ChatEvent> ready;
  for (;;) {
    std::optional<ChatEvent> item =
        co_await next_item(events, direct, events_open, direct_open, ready);
    if (!item) break;
    if (!co_await send_json(*socket, *item)) break;
  }
  events.close();
  direct.close();
}

asio::awaitable<void> handle_socket(std::shared_ptr<WebSocket> socket,
                                    web_server::WebServerState state, std::string client_kind,
                                    std::string user_id, std::optional<std::string> chat_id) {
  std::string connection_id = workspace::manager::new_uuid_text();
  RouteKey route{client_kind, client_kind, chat_id ? *chat_id : workspace::manager::new_uuid_text(),
                 std::nullopt, std::nullopt};
  const std::string channel_id = client_kind + ":" + route.chat_id;
  auto [event_sender, event_queue] = rt::unbounded_channel<ChannelOutput>();
  auto [direct_sender, direct_queue] = rt::unbounded_channel<ChatEvent>();
  websocket::ChatConnection connection(chat_services(state), std::move(route),
                                       std::move(connection_id), std::move(event_sender));
  websocket::ChatResult<void> ended{};
  auto greeting = co_await connection.open();
  if (!greeting) {
    ended = std::unexpected(std::move(greeting.error()));
  } else if (*greeting) {
    const websocket::ChatGreeting& greet = **greeting;
    ChatEvent config{ChatEvent::Config{
        channel_id, agent_list(greet.snapshot.settings, greet.bound_agent),
        agents::preferences::resolve_agent_id(greet.snapshot.prefs, greet.snapshot.settings)}};
    if (!co_await send_json(*socket, config)) {
      ended = co_await connection.unsubscribe();
    } else {
      auto ex = co_await asio::this_coro::executor;
      auto writer =
          rt::spawn(ex, run_writer(std::move(event_queue), std::move(direct_queue), socket));
      ended = co_await read_frames(connection, *socket, user_id, direct_sender);
      writer.abort();
      (void)co_await rt::with_timeout(kWriterUnwindLimit, writer.join());
      // With the owner gone nothing of the route can be released.
      if (ended) ended = co_await connection.release();
    }
  }
  if (!ended)
    log::write(log::Level::Error, kLogTarget, "chat connection ended",
               {{"error", ended.error().message()},
                {"route", channels::key_pair::to_string(connection.route())}});
}

}  // namespace qb::server::ws::chat
