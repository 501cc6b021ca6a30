#pragma once

// The web channel manager: the state of the browser and terminal chats (channel kinds "web" and
// "tui"). Every output for such a route is applied here in queue order: the route's small state
// is updated (its session, whether a turn runs, the permission requests still open, the user
// messages waiting for a session) and a copy goes to every chat connection subscribed to the
// route. A connection that attaches late is given the open permission requests and the turn
// status first, so a request is never lost when a browser reconnects or switches routes. A
// route whose last connection went while its thread ran a prompt is handed to the release loop.
//
// One owner task holds all state and runs one request at a time; the handle only queues
// requests and waits for their replies. No step waits: subscriber queues are unbounded, so a
// slow or vanished connection cannot hold up the others or the owner. Nothing is persisted.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channels/ingress_event.h"
#include "core/channels/output.h"
#include "core/json/json.h"
#include "core/rt/channel.h"
#include "core/rt/owner.h"

namespace qb::channels::transport_websocket {

inline constexpr std::string_view kLogTarget = "common::channels::transport_websocket";

// The failures of a handle whose owner is gone; they cannot occur while any handle lives.
inline constexpr std::string_view kOwnerGone = "web channel owner must outlive its manager";
inline constexpr std::string_view kOwnerNoReply =
    "web channel owner must reply while its manager is alive";

// The sending end of one chat connection's queue of outputs.
using SubscriberSender = rt::UnboundedSender<ChannelOutput>;

struct WebChannelState;

template <class T>
using ManagerResult = std::expected<T, std::string>;

// The handle; cheap to copy, every copy reaches the same owner.
class WebChannelManager {
 public:
  // Starts the owner task on `ex` with empty state. `ingress_events` receives the chat messages
  // that submit() hands on; without it submitted messages are only echoed. `releases` receives
  // the routes that release_when_idle() hands on.
  static WebChannelManager start(
      const boost::asio::any_io_executor& ex,
      std::optional<IngressEventSender> ingress_events = std::nullopt,
      std::optional<rt::UnboundedSender<RouteKey>> releases = std::nullopt);

  // Adds (or replaces, under the same id) a subscriber of `route`, then gives it, before any
  // later output, every open permission request of the route and the route's turn status.
  boost::asio::awaitable<ManagerResult<void>> subscribe(RouteKey route, std::string subscriber_id,
                                                        SubscriberSender sender) const;
  // Removes a subscriber; an unknown route or id changes nothing.
  boost::asio::awaitable<ManagerResult<void>> unsubscribe(RouteKey route,
                                                          std::string subscriber_id) const;
  // Forgets the route's agent, session, open permission requests, waiting user messages and
  // turn status; its subscribers stay.
  boost::asio::awaitable<ManagerResult<void>> reset_route(RouteKey route) const;
  // The agent the route's chat uses; a later SessionReady binds the route to that agent.
  boost::asio::awaitable<ManagerResult<void>> set_route_agent(RouteKey route,
                                                              std::string agent_id) const;

  boost::asio::awaitable<ManagerResult<std::optional<std::string>>> session_id(
      RouteKey route) const;
  boost::asio::awaitable<ManagerResult<bool>> has_session(RouteKey route) const;
  // The active flag of the route's last turn status; false without one.
  boost::asio::awaitable<ManagerResult<bool>> is_turn_active(RouteKey route) const;
  boost::asio::awaitable<ManagerResult<bool>> has_subscribers(RouteKey route) const;
  // The first route (in no defined order) bound to exactly this agent and session.
  boost::asio::awaitable<ManagerResult<std::optional<RouteKey>>> find_route_for_session(
      std::string agent_id, std::string session_id) const;
  // The turn flag of the route find_route_for_session gives; false without one.
  boost::asio::awaitable<ManagerResult<bool>> is_session_active(std::string agent_id,
                                                                std::string session_id) const;

  // Hands the route to the release queue, whose loop releases the route's agent once its thread
  // runs no prompt (chat_release); without a queue nothing happens.
  boost::asio::awaitable<ManagerResult<void>> release_when_idle(RouteKey route) const;

  // Removes an open permission request of the route; true when one was removed (only the first
  // of several answers to one request gets true).
  boost::asio::awaitable<ManagerResult<bool>> take_permission_request(RouteKey route,
                                                                      std::string request_id) const;

  // Echoes a user's message to the route's subscribers: at once when the route shows a session
  // and the message will run in it, else with the route's next SessionReady. The blocks are the
  // message's content blocks (ws_chat::to_content_blocks); none echo nothing.
  boost::asio::awaitable<ManagerResult<void>> record_user_message(RouteKey route,
                                                                  std::string message_id,
                                                                  std::vector<json::Json> blocks,
                                                                  bool awaits_new_session) const;

  // record_user_message for a chat message (its target is the message id), then hands the
  // message to the prompt ingress through the ingress event queue. The result says whether the
  // ingress took it: false once the ingress has stopped reading (or without an ingress queue).
  boost::asio::awaitable<ManagerResult<bool>> submit(ChannelInput input,
                                                     std::vector<json::Json> blocks,
                                                     bool awaits_new_session) const;

  // Updates the route's state from one output and delivers it to the route's subscribers.
  boost::asio::awaitable<ManagerResult<void>> apply_output(ChannelOutput output) const;
  // apply_output for each output in order, as one request: no other request runs between them.
  boost::asio::awaitable<ManagerResult<void>> apply_outputs(
      std::vector<ChannelOutput> outputs) const;

 private:
  // (A pointer: libstdc++ 12 needs the complete type for a reference parameter here.)
  using Job = std::move_only_function<void(WebChannelState*)>;
  explicit WebChannelManager(rt::OwnerHandle<Job> owner) : owner_(std::move(owner)) {}

  // Runs `step` against the state on the owner and returns its result.
  template <class R, class Step>
  boost::asio::awaitable<ManagerResult<R>> ask(Step step) const;

  rt::OwnerHandle<Job> owner_;
};

// The user message echo of one content block: a RawAcp output for `route` holding the
// notification {"sessionId", "update": {"sessionUpdate": "user_message_chunk", "messageId",
// "content"}}.
ChannelOutput user_message_echo(const RouteKey& route, const std::string& session_id,
                                const std::string& message_id, const json::Json& block);

}  // namespace qb::channels::transport_websocket
