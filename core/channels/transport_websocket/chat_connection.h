#pragma once

// The web channel's side of one chat connection of the browser or terminal chat: what the chat
// socket hands it once the socket has read a frame. It owns the road of a chat message from
// there: the route's subscription, the agent choice, the host switch, the thread start, the
// resume of an earlier session, the prompt's hand-over to the web channel and, when the
// connection ends, the release of what the route held. A bound chat socket (a preview page's
// chat) has its one operation here too.
//
// Every operation answers with a ChatError kind when it did not do what it was asked: OwnerGone
// ends the connection (nothing of the route can be released then), the permission kinds are
// for the asking connection alone.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/channels/transport_websocket/chat_input.h"
#include "core/channels/transport_websocket/chat_services.h"
#include "core/rt/task.h"

namespace qb::channels::transport_websocket {

// How long stopping a resume waits for the aborted resume task to unwind.
inline constexpr std::chrono::seconds kResumeUnwindLimit{2};

// What a connection tells its client first.
struct ChatGreeting {
  SettingsSnapshot snapshot;
  // The agent of the thread the route is attached to, when it has one.
  std::optional<std::string> bound_agent;
};

class ChatConnection {
 public:
  // A connection of `route` whose outputs go to `events` (its own queue of the route's outputs).
  ChatConnection(ChatServices services, RouteKey route, std::string connection_id,
                 SubscriberSender events);
  ChatConnection(const ChatConnection&) = delete;
  ChatConnection& operator=(const ChatConnection&) = delete;
  // A resume task still running is aborted.
  ~ChatConnection();

  // The route the connection shows; another one after a resume joined a route bound to the
  // session.
  const RouteKey& route() const { return route_; }
  const ChatServices& services() const { return services_; }

  // Subscribes to the route (its open permission requests and turn status come first), reads
  // the settings snapshot and finds the route's bound agent. None, after unsubscribing again,
  // when the snapshot could not be read.
  boost::asio::awaitable<ChatResult<std::optional<ChatGreeting>>> open();
  // Unsubscribes: for a connection that ends before it could greet its client.
  boost::asio::awaitable<ChatResult<void>> unsubscribe();
  // Carries out one input of the client, to its end (a resume goes on in a task of its own).
  boost::asio::awaitable<ChatResult<void>> handle(WebInput input);
  // The end of the connection: the resume task stopped, the subscription ended, and the route
  // detached or its agent released as chat_release says.
  boost::asio::awaitable<ChatResult<void>> release();

 private:
  boost::asio::awaitable<ChatResult<void>> stop_resume_task();
  boost::asio::awaitable<ChatResult<void>> on_message(WebInput::Message input);
  boost::asio::awaitable<ChatResult<bool>> new_thread(std::optional<std::string> folder);
  boost::asio::awaitable<ChatResult<void>> on_resume(WebInput::ResumeSession input);
  boost::asio::awaitable<ChatResult<void>> join(RouteKey joined,
                                                const WebInput::ResumeSession& input);

  ChatServices services_;
  RouteKey route_;
  std::string connection_id_;
  SubscriberSender events_;
  std::optional<rt::JoinHandle<void>> resume_task_;
};

// Carries out one input of a bound chat socket on its fixed route: a message is the route's
// next prompt (its agent chosen as for any chat message, never named by the client), a cancel
// goes to the prompt ingress, a permission answer as on a chat connection.
boost::asio::awaitable<ChatResult<void>> handle_bound_input(const ChatServices& services,
                                                            const RouteKey& route,
                                                            BoundInput input);

}  // namespace qb::channels::transport_websocket
