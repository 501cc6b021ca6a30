#pragma once

// What a chat route lets go of when its connections go. A route that never got a session and
// runs no turn is detached from its thread; a route with a session keeps its thread, so that a
// client coming back with the same chat id finds the conversation again. Either way the thread's
// agent is stopped once no route of the thread is in use (a channel route other than a browser
// or terminal chat, or a chat route with a subscriber). Every step taken is logged.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "core/channels/transport_websocket/chat_services.h"

namespace qb::channels::transport_websocket {

// Detaches the route from its thread and makes the web channel owner forget it; the thread's
// agent is stopped too when no other route of the thread is in use. `why` goes to the log.
boost::asio::awaitable<ChatResult<void>> detach_chat_route(const ChatServices& services,
                                                           const RouteKey& route,
                                                           std::string_view why);

// The release of a route that keeps its thread: nothing while the route has a subscriber or
// its thread runs a turn; otherwise the thread's agent is stopped unless another route of the
// thread is in use.
boost::asio::awaitable<ChatResult<void>> release_chat_agent(const ChatServices& services,
                                                            const RouteKey& route);

}  // namespace qb::channels::transport_websocket
