#pragma once

// The terminal stream of a PTY session.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::ws::pty {

// GET /ws.
boost::asio::awaitable<web_server::WsAnswer> ws_upgrade(const web_server::WebServerState& state,
                                                        web_server::Request& request);

}  // namespace qb::server::ws::pty
