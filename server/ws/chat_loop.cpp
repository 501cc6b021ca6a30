#include "server/ws/chat_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>
#include <vector>

#include "core/agents/preferences/resolvers.h"
#include "core/channels/key_pair.h"
#include "core/channels/prompt/ingress.h"
#include "core/channels/transport_websocket/chat_actions.h"
#include "core/log/log.h"
#include "core/resources/agents.h"
#include "core/rt/time.h"
#include "core/workspace/manager/manager.h"
#include "server/ws/chat_actions.h"
#include "server/ws/chat_bound.h"
#include "server/ws/chat_resume.h"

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

// The connection's frame loop and its release; thrown OwnerGone ends it early.
class Session {
 public:
  explicit Session(ChatConnection connection) : c_(std::move(connection)) {}

  asio::awaitable<void> run(std::shared_ptr<WebSocket> socket) {
    for (;;) {
      std::optional<web_server::WsMessage> frame = co_await socket->receive();
      if (!frame) break;
      if (frame->binary) continue;
      std::optional<WebInput> input = parse_web_message(c_.route, c_.user_id, frame->data);
      if (!input) continue;
      co_await carry_out(std::move(*input));
    }
  }

  asio::awaitable<void> release(rt::JoinHandle<void>& writer) {
    if (c_.resume_task) {
      // Joined before the route is released, so that it cannot bind the route again after.
      c_.resume_task->abort();
      (void)co_await rt::with_timeout(kResumeUnwindLimit, c_.resume_task->join());
    }
    c_.resume_task.reset();
    writer.abort();
    (void)co_await rt::with_timeout(kWriterUnwindLimit, writer.join());
    const auto& web = c_.web();
    const auto& workspaces = c_.workspaces();
    must(co_await web.unsubscribe(c_.route, c_.connection_id));
    const bool has_session = must(co_await web.has_session(c_.route));
    if (!has_session && !must(co_await web.is_turn_active(c_.route))) {
      (void)co_await workspaces->detach_route(c_.route);
      must(co_await web.reset_route(c_.route));
      co_return;
    }
    if (must(co_await web.has_subscribers(c_.route))) co_return;
    auto runtime = co_await workspaces->runtime_for_route(c_.route);
    if (!runtime || !*runtime) co_return;
    const auto status = (**runtime)->status();
    if (status.busy) co_return;
    auto routes = co_await workspaces->routes_for_thread(status.thread_id);
    if (!routes) co_return;
    for (const RouteKey& other : *routes) {
      if (other == c_.route) continue;
      if (!workspace::manager::is_local_ui_channel(other.channel_kind)) co_return;
      if (must(co_await web.has_subscribers(other))) co_return;
    }
    auto registered = co_await workspaces->runtime_registry().get(status.thread_id);
    if (registered && *registered) co_await (**registered)->stop();
  }

  ChatConnection& connection() { return c_; }

 private:
  asio::awaitable<void> carry_out(WebInput input) {
    if (auto* cancel = std::get_if<WebInput::Cancel>(&input.kind)) {
      co_await stop_resume_task(c_);
      channels::prompt::ingress::request_cancel(c_.state.channels->ingress, c_.route);
      (void)cancel;
    } else if (auto* message = std::get_if<WebInput::Message>(&input.kind)) {
      co_await on_message(std::move(*message));
    } else if (auto* mode = std::get_if<WebInput::SetMode>(&input.kind)) {
      reply_mode(c_, c_.route, mode->mode_id);
    } else if (auto* option = std::get_if<WebInput::SetConfigOption>(&input.kind)) {
      post_system_text(c_, c_.route,
                       fmt::format("Session config `{}` is no longer a route-level setting; "
                                   "requested value `{}` was ignored.",
                                   option->config_id, option->value));
    } else if (auto* answer = std::get_if<WebInput::PermissionResponse>(&input.kind)) {
      auto answered = co_await bound::respond_permission(answer->outcome, c_.state, c_.route,
                                                         answer->request_id);
      if (!answered) {
        log::write(log::Level::Warn, kLogTarget, "web permission response ignored",
                   {{"request_id", answer->request_id}, {"error", answered.error()}});
        (void)c_.direct.send(ChatEvent{
            ChatEvent::Error{fmt::format("Permission response for request `{}` was ignored: {}",
                                         answer->request_id, answered.error())}});
      }
    } else if (auto* resume = std::get_if<WebInput::ResumeSession>(&input.kind)) {
      co_await on_resume(std::move(*resume));
    }
  }

  asio::awaitable<void> on_message(WebInput::Message input) {
    co_await stop_resume_task(c_);
    const RouteKey route = c_.route;
    co_await dispatch_inbound(c_, route, input.message.agent);
    bool session_switch = false;
    const auto* action = input.session_action ? &input.session_action->kind : nullptr;
    if (action != nullptr) {
      if (std::holds_alternative<SessionAction::New>(*action)) {
        session_switch = true;
      } else {
        const auto& resume = std::get<SessionAction::Resume>(*action);
        std::optional<std::string> bound = must(co_await c_.web().session_id(route));
        session_switch = !bound || *bound != resume.session_id;
      }
    }
    const auto& workspaces = c_.workspaces();
    if (action == nullptr) {
      if (input.session_workspace) {
        auto attachment = co_await workspaces->find_route_attachment(route);
        if (attachment && !*attachment) {
          auto started =
              co_await workspaces->start_workspace_route_thread(route, *input.session_workspace);
          if (!started) post_failure(c_, route, started.error().chained());
        }
      }
      co_await switch_host(c_, route, input);
    } else if (const auto* fresh = std::get_if<SessionAction::New>(action)) {
      if (co_await new_thread(route, fresh->workspace)) co_await switch_host(c_, route, input);
    } else {
      const auto& resume = std::get<SessionAction::Resume>(*action);
      std::optional<ResumeTarget> target = co_await resolve_resume(
          c_, route, resume.agent, input.profile_id, resume.session_id, resume.workspace);
      if (target) {
        must(co_await c_.web().set_route_agent(route, target->agent_id));
        auto opened = co_await workspaces->open_external_session(
            route, target->agent_id, target->session_id, target->workspace, target->profile_id);
        if (!opened) post_failure(c_, route, opened.error().chained());
      }
    }
    if (input.permission_mode) reply_mode(c_, route, *input.permission_mode);
    co_await submit_prompt(c_, input.message, session_switch);
  }

  // A new thread for the route: in the given folder, else beside the route's thread with its
  // host, else from the channel kind's defaults. False (posted) when a step failed.
  asio::awaitable<bool> new_thread(const RouteKey& route, std::optional<std::string> folder) {
    const auto& workspaces = c_.workspaces();
    if (folder) {
      auto started = co_await workspaces->start_workspace_route_thread(route, *folder);
      if (!started) post_failure(c_, route, started.error().chained());
      co_return started.has_value();
    }
    auto runtime = co_await workspaces->runtime_for_route(route);
    if (!runtime) {
      post_failure(c_, route, runtime.error().chained());
      co_return false;
    }
    if (*runtime) {
      const auto status = (**runtime)->status();
      workspace::threads::HostBinding host{status.agent_id, status.profile_id};
      auto created =
          co_await workspaces->create_route_thread(route, status.workspace_id, std::move(host));
      if (!created) post_failure(c_, route, created.error().chained());
      co_return created.has_value();
    }
    const workspace::manager::RouteDefaults defaults =
        co_await workspaces->resolve_route_defaults(route);
    auto workspace = co_await workspaces->register_general_workspace(defaults.cwd, route);
    if (!workspace) {
      post_failure(c_, route, workspace.error().chained());
      co_return false;
    }
    workspace::threads::HostBinding host{defaults.agent_id, defaults.profile_id};
    auto created =
        co_await workspaces->create_route_thread(route, workspace->workspace_id, std::move(host));
    if (!created) post_failure(c_, route, created.error().chained());
    co_return created.has_value();
  }

  asio::awaitable<void> on_resume(WebInput::ResumeSession input) {
    co_await stop_resume_task(c_);
    std::optional<std::string> agent = co_await resolve_agent(c_, c_.route, input.agent);
    if (agent) {
      std::optional<RouteKey> joined =
          must(co_await c_.web().find_route_for_session(*agent, input.session_id));
      if (joined) {
        co_await join(std::move(*joined), input);
        co_return;
      }
    }
    auto ex = co_await asio::this_coro::executor;
    c_.resume_task = rt::spawn(ex, resume_task(static_cast<const ChatServices&>(c_), c_.route,
                                               c_.events, std::move(input)));
  }

  // Moves the connection to the route already bound to the session.
  asio::awaitable<void> join(RouteKey joined, const WebInput::ResumeSession& input) {
    must(co_await c_.web().unsubscribe(c_.route, c_.connection_id));
    c_.route = joined;
    must(co_await c_.web().subscribe(joined, c_.connection_id, c_.events));
    bool replay = input.replay.value_or(true);
    if (!input.replay)
      replay = co_await replay_wanted(c_, input.cache_updated_at, joined, input.session_id);
    if (!replay) {
      (void)c_.events.send(ChannelOutput{ChannelOutput::SessionReady{
          channels::RouteTarget{joined, std::nullopt}, input.session_id}});
      co_return;
    }
    channels::RouteTarget target{joined, std::nullopt};
    auto started = co_await websocket::start_route_host(c_.workspaces(), c_.host(),
                                                        std::move(target), c_.events);
    if (!started) post_failure(c_, joined, started.error());
  }

  ChatConnection c_;
};

}  // namespace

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
  std::string channel_id = client_kind + ":" + route.chat_id;
  auto [event_sender, event_queue] = rt::unbounded_channel<ChannelOutput>();
  auto [direct_sender, direct_queue] = rt::unbounded_channel<ChatEvent>();
  ChatConnection c{ChatServices{std::move(state)}, std::move(client_kind),   std::move(user_id),
                   std::move(connection_id),       std::move(channel_id),    std::move(route),
                   std::move(event_sender),        std::move(direct_sender), std::nullopt};
  Session session(std::move(c));
  ChatConnection& conn = session.connection();
  std::optional<rt::JoinHandle<void>> writer;
  bool owner_gone = false;
  try {
    must(co_await conn.web().subscribe(conn.route, conn.connection_id, conn.events));
    std::optional<SettingsSnapshot> snapshot = co_await load_settings_snapshot();
    if (!snapshot) {
      must(co_await conn.web().unsubscribe(conn.route, conn.connection_id));
      co_return;
    }
    std::optional<std::string> bound_agent;
    auto runtime = co_await conn.workspaces()->runtime_for_route(conn.route);
    if (!runtime) {
      log::write(log::Level::Warn, kLogTarget, "failed to resolve bound chat agent",
                 {{"error", runtime.error().chained()},
                  {"route", channels::key_pair::to_string(conn.route)}});
    } else if (*runtime) {
      std::string agent = (**runtime)->status().agent_id;
      if (!agent.empty()) bound_agent = std::move(agent);
    }
    ChatEvent config{ChatEvent::Config{
        conn.channel_id, agent_list(snapshot->settings, bound_agent),
        agents::preferences::resolve_agent_id(snapshot->prefs, snapshot->settings)}};
    if (!co_await send_json(*socket, config)) {
      must(co_await conn.web().unsubscribe(conn.route, conn.connection_id));
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    writer = rt::spawn(ex, run_writer(std::move(event_queue), std::move(direct_queue), socket));
    co_await session.run(socket);
    co_await session.release(*writer);
  } catch (const OwnerGone& gone) {
    log::write(log::Level::Error, kLogTarget, "chat connection ended",
               {{"error", gone.text}, {"route", channels::key_pair::to_string(conn.route)}});
    owner_gone = true;
  }
  if (owner_gone) {
    // The owner is gone: nothing of the route can be released; only the tasks are stopped.
    if (conn.resume_task) conn.resume_task->abort();
    if (writer) {
      writer->abort();
      (void)co_await rt::with_timeout(kWriterUnwindLimit, writer->join());
    }
  }
}

}  // namespace qb::server::ws::chat
