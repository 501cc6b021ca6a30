#pragma once

// The service endpoints: health and information about the running service.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::service {

// GET /api/service/health (public).
boost::asio::awaitable<web_server::Response> health(const web_server::WebServerState& state,
                                                    web_server::Request& request);

// GET /api/service/info.
boost::asio::awaitable<web_server::Response> service_info(const web_server::WebServerState& state,
                                                          web_server::Request& request);

}  // namespace qb::server::api::service
