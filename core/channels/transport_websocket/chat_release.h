#pragma once

// What a chat route lets go of when its connections go. A route that never got a session and
// runs no turn is detached from its thread; a route with a session keeps its thread, so that a
// client coming back with the same chat id finds the conversation again. Either way the thread's
// agent is stopped once no route of the thread is in use (a channel route other than a browser
// or terminal chat, or a chat route with a subscriber); an agent in the middle of a prompt is
// stopped once its thread runs none. Every step taken is logged.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "core/channels/transport_websocket/chat_services.h"
#include "core/rt/channel.h"

namespace qb::channels::transport_websocket {

// Detaches the route from its thread and makes the web channel owner forget it; the thread's
// agent is stopped too when no other route of the thread is in use. `why` goes to the log.
boost::asio::awaitable<ChatResult<void>> detach_chat_route(const ChatServices& services,
                                                           const RouteKey& route,
                                                           std::string_view why);

// The release of a route that keeps its thread: nothing while the route has a subscriber or
// another route of the thread is in use; otherwise the thread's agent is stopped, or, while the
// thread runs a prompt, the route is handed to the release loop through the web channel owner.
boost::asio::awaitable<ChatResult<void>> release_chat_agent(const ChatServices& services,
                                                            const RouteKey& route);

// The release loop: for every route the web channel owner hands on, a wait of its own until the
// route's thread runs no prompt, then the release of release_chat_agent (waiting again when a
// prompt runs by then). Ends when the owner closes the queue; aborting it aborts the waits.
boost::asio::awaitable<void> run_releases(rt::Receiver<RouteKey> routes, ChatServices services);

}  // namespace qb::channels::transport_websocket
