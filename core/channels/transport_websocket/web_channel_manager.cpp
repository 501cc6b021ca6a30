/*
 * Keeps the state of each web chat route and fans channel outputs out to its subscribers. Each
 * request method goes through ask, which wraps it in a Job that the owner created by start runs on
 * one WebChannelState, with the result sent back through a oneshot. The state has no lock, so it
 * must be touched only inside such jobs. Outputs drive it: SessionReady binds a session and
 * releases waiting messages, PermissionRequest is kept for later subscribers, and an inactive
 * TurnStatus clears what was waiting. A route's agent must be set before its SessionReady, or no
 * session is bound.
 */
#include "core/channels/transport_websocket/web_channel_manager.h"

#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/channels/key_pair.h"
#include "core/log/log.h"
#include "core/rt/task.h"

namespace qb::channels::transport_websocket {

namespace {

using json::Json;
using workspace::threads::attachment::RouteKeyHash;

template <class V>
using RouteMap = std::unordered_map<RouteKey, V, RouteKeyHash>;

// The agent is a copy taken at SessionReady, so a later set_route_agent does not alter the pair
// that route_for_session matches.
struct RouteSession {
  std::string agent_id;
  std::string session_id;
};

// A user message held until the route's session id is known, since each echo has to carry that id.
struct PendingUserMessage {
  std::string message_id;
  std::vector<Json> blocks;
};

}  // namespace

struct WebChannelState {
  WebChannelState(std::optional<IngressEventSender> ingress,
                  std::optional<rt::UnboundedSender<RouteKey>> release_queue)
      : ingress_events(std::move(ingress)), releases(std::move(release_queue)) {}

  // By route, then subscriber id. An inner map is never left empty: unsubscribe removes the route
  // along with its last subscriber.
  RouteMap<std::unordered_map<std::string, SubscriberSender>> subscribers;
  RouteMap<std::string> route_agents;
  RouteMap<RouteSession> route_sessions;
  // Whole requests by request id, kept so that they can be sent again to a client that subscribes
  // later. An entry goes when it is taken, when the turn ends or when the route is reset.
  RouteMap<std::unordered_map<std::string, ChannelOutput>> pending_permissions;
  RouteMap<std::vector<PendingUserMessage>> pending_user_messages;
  // No entry means that no turn status has come since the start or the last reset. Queries read
  // that as inactive, while subscribe sends no status at all.
  RouteMap<bool> active_turns;
  std::optional<IngressEventSender> ingress_events;
  std::optional<rt::UnboundedSender<RouteKey>> releases;

  // Delivers one output to every subscriber of `route`; a closed queue gets nothing. `route`
  // may be the output's own (hence the reference): it is not read once the output has been
  // moved on.
  void dispatch_output(const RouteKey& route, ChannelOutput&& output) {
    const auto found = subscribers.find(route);
    const std::size_t count = found == subscribers.end() ? 0 : found->second.size();
    // The check spares building the text for each output when Info is off.
    if (log::enabled(log::Level::Info, kLogTarget)) {
      log::write(log::Level::Info, kLogTarget,
                 "[WebChannelManager] dispatch_output route=" + key_pair::to_string(route) +
                     " subscribers=" + std::to_string(count));
    }
    // Covers the unknown route as well, so `found` is not dereferenced below when it is the end
    // iterator.
    if (count == 0) return;
    // The last subscriber takes the output itself; the others a clone each.
    std::size_t left = count;
    for (auto& [id, sender] : found->second) {
      // With three subscribers `left` goes 2, 1, 0: two copies, then the move. The move must come
      // last because the copies are made from the same output.
      if (--left == 0) {
        (void)sender.send(std::move(output));
      } else {
        (void)sender.send(ChannelOutput(output));
      }
    }
  }

  // The echo outputs of queued messages, in order.
  static std::vector<ChannelOutput> echoes(const RouteKey& route, const std::string& session_id,
                                           const std::vector<PendingUserMessage>& messages) {
    // Each block becomes an output of its own: a message of two blocks followed by one of a single
    // block gives three.
    std::vector<ChannelOutput> outputs;
    for (const PendingUserMessage& message : messages) {
      for (const Json& block : message.blocks)
        outputs.push_back(user_message_echo(route, session_id, message.message_id, block));
    }
    return outputs;
  }

  void apply_output(ChannelOutput output) {
    // Only a SessionReady needs the route after the output itself has been handed on.
    const RouteKey& route = output.route();
    if (const auto* ready = std::get_if<ChannelOutput::SessionReady>(&output.kind)) {
      // A copy is needed because `route` refers into the output, which is moved away before the
      // echoes are dispatched.
      const RouteKey kept = route;
      std::vector<ChannelOutput> flushed;
      // A route without an agent gets no session entry, though its waiting messages are still
      // echoed.
      if (const auto agent = route_agents.find(route); agent != route_agents.end())
        route_sessions[route] = RouteSession{agent->second, ready->session_id};
      if (auto queued = pending_user_messages.find(route); queued != pending_user_messages.end()) {
        // Built while the output is still whole, since `ready` points into it. Erasing the queue
        // afterwards keeps a second SessionReady from echoing the same messages again.
        flushed = echoes(route, ready->session_id, queued->second);
        pending_user_messages.erase(queued);
      }
      // SessionReady goes out ahead of the echoes, so a subscriber learns of the session before it
      // gets messages that carry its id.
      dispatch_output(kept, std::move(output));
      for (ChannelOutput& echo : flushed) dispatch_output(kept, std::move(echo));
      return;
    }
    if (const auto* request = std::get_if<ChannelOutput::PermissionRequest>(&output.kind)) {
      // Stores a copy, as the output itself is dispatched below; a request with the same id
      // replaces the earlier one.
      pending_permissions[route].insert_or_assign(request->request_id, output);
    } else if (const auto* status = std::get_if<ChannelOutput::TurnStatus>(&output.kind)) {
      active_turns[route] = status->active;
      // Once the turn is over, a late permission answer finds nothing to take, and messages still
      // waiting for a session are dropped without an echo.
      if (!status->active) {
        pending_permissions.erase(route);
        pending_user_messages.erase(route);
      }
    }
    dispatch_output(route, std::move(output));
  }

  void subscribe(const RouteKey& route, std::string id, SubscriberSender sender) {
    // An id already subscribed to the route has its queue replaced. The sender is copied here
    // because it is used again for the catch-up below.
    subscribers[route].insert_or_assign(std::move(id), sender);
    // Only the new subscriber gets the open requests, in no fixed order, as the map is unordered.
    if (const auto pending = pending_permissions.find(route);
        pending != pending_permissions.end()) {
      for (const auto& [request_id, request] : pending->second)
        (void)sender.send(ChannelOutput(request));
    }
    // Sent for an ended turn too, so that a client coming back does not go on showing it as
    // running.
    if (const auto active = active_turns.find(route); active != active_turns.end())
      (void)sender.send(ChannelOutput{ChannelOutput::TurnStatus{route, active->second}});
  }

  void unsubscribe(const RouteKey& route, const std::string& id) {
    // An unknown route or id is ignored, so unsubscribing twice does no harm.
    const auto found = subscribers.find(route);
    if (found == subscribers.end()) return;
    found->second.erase(id);
    if (found->second.empty()) subscribers.erase(found);
  }

  // Subscribers stay: a connection still on the route keeps receiving outputs after the session
  // has been forgotten.
  void reset_route(const RouteKey& route) {
    route_agents.erase(route);
    route_sessions.erase(route);
    pending_permissions.erase(route);
    pending_user_messages.erase(route);
    active_turns.erase(route);
  }

  // Looking up and removing happen in one job, so of two answers to the same request only the
  // first gets true, even from different connections.
  bool take_permission_request(const RouteKey& route, const std::string& request_id) {
    const auto found = pending_permissions.find(route);
    if (found == pending_permissions.end()) return false;
    const bool removed = found->second.erase(request_id) > 0;
    if (found->second.empty()) pending_permissions.erase(found);
    return removed;
  }

  void record_user_message(const RouteKey& route, std::string message_id, std::vector<Json> blocks,
                           bool awaits_new_session) {
    if (blocks.empty()) return;
    // When a new session is on its way, a session still recorded here would be the old one, and an
    // echo under its id would land in the wrong conversation; the message is queued instead.
    if (!awaits_new_session) {
      if (const auto session = route_sessions.find(route); session != route_sessions.end()) {
        for (const Json& block : blocks)
          dispatch_output(route,
                          user_message_echo(route, session->second.session_id, message_id, block));
        return;
      }
    }
    // Waits for the next SessionReady, which echoes the queue in the order of arrival, unless an
    // inactive TurnStatus or a reset clears it first.
    pending_user_messages[route].push_back({std::move(message_id), std::move(blocks)});
  }

  // Searches the routes one by one and needs both ids to match; if several routes hold the
  // session, which one is found is unspecified. The pointer refers to a key in the map and is
  // valid only until that entry is erased, so it must not leave the job.
  const RouteKey* route_for_session(const std::string& agent_id,
                                    const std::string& session_id) const {
    for (const auto& [route, session] : route_sessions) {
      if (session.agent_id == agent_id && session.session_id == session_id) return &route;
    }
    return nullptr;
  }
};

// Wraps a single content block as a session update. The blocks of one message go out separately
// and share the messageId, which is what ties them together.
ChannelOutput user_message_echo(const RouteKey& route, const std::string& session_id,
                                const std::string& message_id, const Json& block) {
  Json update = Json::object();
  update["sessionUpdate"] = "user_message_chunk";
  update["messageId"] = message_id;
  update["content"] = block;
  Json payload = Json::object();
  payload["sessionId"] = session_id;
  payload["update"] = std::move(update);
  return ChannelOutput{ChannelOutput::RawAcp{route, std::move(payload)}};
}

WebChannelManager WebChannelManager::start(const boost::asio::any_io_executor& ex,
                                           std::optional<IngressEventSender> ingress_events,
                                           std::optional<rt::UnboundedSender<RouteKey>> releases) {
  // The state is moved into the job handler and lives there; a job gets a pointer to it for the
  // length of its call and must not keep it.
  auto spawned = rt::spawn_owner<Job>(
      ex, rt::OwnerTexts{std::string(kOwnerGone), std::string(kOwnerNoReply)},
      [state = WebChannelState(std::move(ingress_events), std::move(releases))](Job job) mutable {
        job(&state);
      });
  return WebChannelManager(std::move(spawned.handle));
}

namespace {

// The caller's side of a request whose reply has been queued for.
template <class R, class Reply>
boost::asio::awaitable<ManagerResult<R>> await_reply(
    boost::asio::awaitable<std::expected<Reply, std::string>> waiting) {
  // The owner's error text is passed on unchanged; `owned` later turns it into an OwnerGone error.
  auto got = co_await std::move(waiting);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if constexpr (std::is_void_v<R>) {
    co_return ManagerResult<void>{};
  } else {
    co_return std::move(*got);
  }
}

}  // namespace

// The request is queued when the call is made, so requests keep the order of the calls.
template <class R, class Step>
boost::asio::awaitable<ManagerResult<R>> WebChannelManager::ask(Step step) const {
  using Reply = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // This is a plain function on purpose of order: a Boost awaitable coroutine does not start until
  // awaited, so as a coroutine it would queue the request only then. A void result is carried as
  // std::monostate, since the oneshot needs a value.
  auto waiting = owner_.call_with<Reply>([&](rt::OneshotSender<Reply> reply) {
    return Job([step = std::move(step), reply = std::move(reply)](WebChannelState* state) mutable {
      if constexpr (std::is_void_v<R>) {
        // The reply follows the step, so a caller that has awaited the request can rely on its
        // effect.
        step(*state);
        (void)std::move(reply).send(std::monostate{});
      } else {
        (void)std::move(reply).send(step(*state));
      }
    });
  });
  return await_reply<R, Reply>(std::move(waiting));
}

boost::asio::awaitable<ManagerResult<void>> WebChannelManager::subscribe(
    RouteKey route, std::string subscriber_id, SubscriberSender sender) const {
  return ask<void>([route = std::move(route), id = std::move(subscriber_id),
                    sender = std::move(sender)](WebChannelState& state) mutable {
    state.subscribe(route, std::move(id), std::move(sender));
  });
}

boost::asio::awaitable<ManagerResult<void>> WebChannelManager::unsubscribe(
    RouteKey route, std::string subscriber_id) const {
  return ask<void>([route = std::move(route), id = std::move(subscriber_id)](
                       WebChannelState& state) { state.unsubscribe(route, id); });
}

boost::asio::awaitable<ManagerResult<void>> WebChannelManager::reset_route(RouteKey route) const {
  return ask<void>(
      [route = std::move(route)](WebChannelState& state) { state.reset_route(route); });
}

boost::asio::awaitable<ManagerResult<void>> WebChannelManager::set_route_agent(
    RouteKey route, std::string agent_id) const {
  return ask<void>(
      [route = std::move(route), agent = std::move(agent_id)](WebChannelState& state) mutable {
        // A session already recorded for the route keeps its old agent until the next
        // SessionReady.
        state.route_agents.insert_or_assign(route, std::move(agent));
      });
}

boost::asio::awaitable<ManagerResult<std::optional<std::string>>> WebChannelManager::session_id(
    RouteKey route) const {
  return ask<std::optional<std::string>>(
      [route = std::move(route)](WebChannelState& state) -> std::optional<std::string> {
        const auto found = state.route_sessions.find(route);
        if (found == state.route_sessions.end()) return std::nullopt;
        return found->second.session_id;
      });
}

boost::asio::awaitable<ManagerResult<bool>> WebChannelManager::has_session(RouteKey route) const {
  return ask<bool>([route = std::move(route)](WebChannelState& state) {
    return state.route_sessions.contains(route);
  });
}

boost::asio::awaitable<ManagerResult<bool>> WebChannelManager::is_turn_active(
    RouteKey route) const {
  return ask<bool>([route = std::move(route)](WebChannelState& state) {
    const auto found = state.active_turns.find(route);
    return found != state.active_turns.end() && found->second;
  });
}

boost::asio::awaitable<ManagerResult<bool>> WebChannelManager::has_subscribers(
    RouteKey route) const {
  return ask<bool>([route = std::move(route)](WebChannelState& state) {
    const auto found = state.subscribers.find(route);
    return found != state.subscribers.end() && !found->second.empty();
  });
}

boost::asio::awaitable<ManagerResult<std::optional<RouteKey>>>
WebChannelManager::find_route_for_session(std::string agent_id, std::string session_id) const {
  return ask<std::optional<RouteKey>>(
      [agent = std::move(agent_id),
       session = std::move(session_id)](WebChannelState& state) -> std::optional<RouteKey> {
        // Returned by value, because the pointer into the map must not outlive this job.
        const RouteKey* route = state.route_for_session(agent, session);
        if (route == nullptr) return std::nullopt;
        return *route;
      });
}

boost::asio::awaitable<ManagerResult<bool>> WebChannelManager::is_session_active(
    std::string agent_id, std::string session_id) const {
  return ask<bool>(
      [agent = std::move(agent_id), session = std::move(session_id)](WebChannelState& state) {
        // Both lookups run in one job, so no output can change the binding or the turn between
        // them. A session bound to no route counts as inactive.
        const RouteKey* route = state.route_for_session(agent, session);
        if (route == nullptr) return false;
        const auto found = state.active_turns.find(*route);
        return found != state.active_turns.end() && found->second;
      });
}

boost::asio::awaitable<ManagerResult<void>> WebChannelManager::release_when_idle(
    RouteKey route) const {
  return ask<void>([route = std::move(route)](WebChannelState& state) mutable {
    // Without a release queue, or with a closed one, the route is dropped and the caller still
    // gets a success.
    if (state.releases) (void)state.releases->send(std::move(route));
  });
}

boost::asio::awaitable<ManagerResult<bool>> WebChannelManager::take_permission_request(
    RouteKey route, std::string request_id) const {
  return ask<bool>([route = std::move(route), id = std::move(request_id)](WebChannelState& state) {
    return state.take_permission_request(route, id);
  });
}

boost::asio::awaitable<ManagerResult<void>> WebChannelManager::record_user_message(
    RouteKey route, std::string message_id, std::vector<Json> blocks,
    bool awaits_new_session) const {
  return ask<void>([route = std::move(route), id = std::move(message_id),
                    blocks = std::move(blocks),
                    awaits_new_session](WebChannelState& state) mutable {
    state.record_user_message(route, std::move(id), std::move(blocks), awaits_new_session);
  });
}

boost::asio::awaitable<ManagerResult<bool>> WebChannelManager::submit(
    ChannelInput input, std::vector<Json> blocks, bool awaits_new_session) const {
  return ask<bool>([input = std::move(input), blocks = std::move(blocks),
                    awaits_new_session](WebChannelState& state) mutable {
    // Must come before the input is moved into the event, and input.target serves as the message
    // id. As recording and sending share a job, the echo is dispatched or queued before any output
    // of this prompt can be applied.
    state.record_user_message(input.route, input.target, std::move(blocks), awaits_new_session);
    // False means that the input was not handed on; the message has been recorded by then all the
    // same.
    if (!state.ingress_events) return false;
    IngressEvent event{
        IngressEvent::Message{std::make_unique<ChannelInput>(std::move(input)), std::nullopt}};
    return state.ingress_events->send(std::move(event)).has_value();
  });
}

boost::asio::awaitable<ManagerResult<void>> WebChannelManager::apply_output(
    ChannelOutput output) const {
  return ask<void>([output = std::move(output)](WebChannelState& state) mutable {
    state.apply_output(std::move(output));
  });
}

boost::asio::awaitable<ManagerResult<void>> WebChannelManager::apply_outputs(
    std::vector<ChannelOutput> outputs) const {
  // The whole batch is one job, so outputs and requests from other callers cannot come in between.
  return ask<void>([outputs = std::move(outputs)](WebChannelState& state) mutable {
    for (ChannelOutput& output : outputs) state.apply_output(std::move(output));
  });
}

}  // namespace qb::channels::transport_websocket
