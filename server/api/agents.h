#pragma once

// The agent endpoints: the enabled agents, their live thread runtimes and the stop of a thread's
// live host.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::agents {

// GET /api/agents.
boost::asio::awaitable<web_server::Response> list_agents(const web_server::WebServerState& state,
                                                         web_server::Request& request);

// GET /api/agents/runtime.
boost::asio::awaitable<web_server::Response> agent_runtimes(const web_server::WebServerState& state,
                                                            web_server::Request& request);

// POST /api/workspace-threads/{thread_id}/shutdown-host.
boost::asio::awaitable<web_server::Response> shutdown_thread_host(
    const web_server::WebServerState& state, web_server::Request& request);

}  // namespace qb::server::api::agents
