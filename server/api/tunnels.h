#pragma once

// The tunnel status list of the HTTP API.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::tunnels {

// GET /api/tunnels.
boost::asio::awaitable<web_server::Response> api_list(const web_server::WebServerState& state,
                                                      web_server::Request& request);

}  // namespace qb::server::api::tunnels
