#pragma once

// The tunnel endpoints of the HTTP API: the status list and the stop of one tunnel.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::tunnels {

// GET /api/tunnels.
boost::asio::awaitable<web_server::Response> api_list(const web_server::WebServerState& state,
                                                      web_server::Request& request);

// DELETE /api/tunnels/{provider}.
boost::asio::awaitable<web_server::Response> stop_tunnel(const web_server::WebServerState& state,
                                                         web_server::Request& request);

}  // namespace qb::server::api::tunnels
