#pragma once

// One frame out on a websocket, shared by the server's own sockets (status lists, the terminal
// stream, bridge records).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "server/web_server/http.h"

namespace qb::server::web_server {

// Sends `data` as one text (or binary) frame; false when the connection is gone.
boost::asio::awaitable<bool> send_frame(std::shared_ptr<WebSocket> socket, bool binary,
                                        std::string data);

}  // namespace qb::server::web_server
