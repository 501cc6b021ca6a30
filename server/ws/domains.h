#pragma once

// The status sockets: whole lists sent again after every change.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::ws::domains {

// GET /ws/channels.
boost::asio::awaitable<web_server::WsAnswer> ws_channels(const web_server::WebServerState& state,
                                                         web_server::Request& request);

// GET /ws/tunnels.
boost::asio::awaitable<web_server::WsAnswer> ws_tunnels(const web_server::WebServerState& state,
                                                        web_server::Request& request);

// GET /ws/sessions.
boost::asio::awaitable<web_server::WsAnswer> ws_sessions(const web_server::WebServerState& state,
                                                         web_server::Request& request);

// GET /ws/agents/runtime.
boost::asio::awaitable<web_server::WsAnswer> ws_agents_runtime(
    const web_server::WebServerState& state, web_server::Request& request);

}  // namespace qb::server::ws::domains
