#pragma once

// Device pairing: a remote browser pairs with a six-digit code and receives the API token and the
// owner cookie.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::web_server::pair {

// POST /api/pair/start (public).
boost::asio::awaitable<web_server::Response> handle_start(const web_server::WebServerState& state,
                                                          web_server::Request& request);

// GET /api/pair/status (public).
boost::asio::awaitable<web_server::Response> handle_status(const web_server::WebServerState& state,
                                                           web_server::Request& request);

// POST /api/pair/complete.
boost::asio::awaitable<web_server::Response> handle_complete(
    const web_server::WebServerState& state, web_server::Request& request);

}  // namespace qb::server::web_server::pair
