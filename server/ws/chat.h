#pragma once

// The chat socket of the browser and terminal chats.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::ws::chat {

// GET /ws/chat.
boost::asio::awaitable<web_server::WsAnswer> ws_upgrade(const web_server::WebServerState& state,
                                                        web_server::Request& request);

}  // namespace qb::server::ws::chat
