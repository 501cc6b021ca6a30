#pragma once

// The runtime endpoints: agents, channels, settings reload, live agent runtimes, tunnels, thread
// hosts and PTY sessions.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::runtime {

// GET /api/agents.
boost::asio::awaitable<web_server::Response> list_agents(const web_server::WebServerState& state,
                                                         web_server::Request& request);

// GET /api/channels.
boost::asio::awaitable<web_server::Response> list_channels(const web_server::WebServerState& state,
                                                           web_server::Request& request);

// POST /api/channels/sync.
boost::asio::awaitable<web_server::Response> sync_channels(const web_server::WebServerState& state,
                                                           web_server::Request& request);

// POST /api/settings/reload.
boost::asio::awaitable<web_server::Response> reload_settings(
    const web_server::WebServerState& state, web_server::Request& request);

// GET /api/agents/runtime.
boost::asio::awaitable<web_server::Response> agent_runtimes(const web_server::WebServerState& state,
                                                            web_server::Request& request);

// POST /api/channels/{kind}/stop.
boost::asio::awaitable<web_server::Response> stop_channel(const web_server::WebServerState& state,
                                                          web_server::Request& request);

// POST /api/channels/{kind}/restart.
boost::asio::awaitable<web_server::Response> restart_channel(
    const web_server::WebServerState& state, web_server::Request& request);

// POST /api/channels/{kind}/start.
boost::asio::awaitable<web_server::Response> start_channel(const web_server::WebServerState& state,
                                                           web_server::Request& request);

// DELETE /api/tunnels/{provider}.
boost::asio::awaitable<web_server::Response> stop_tunnel(const web_server::WebServerState& state,
                                                         web_server::Request& request);

// POST /api/workspace-threads/{thread_id}/shutdown-host.
boost::asio::awaitable<web_server::Response> shutdown_thread_host(
    const web_server::WebServerState& state, web_server::Request& request);

// DELETE /api/pty/{session_id}.
boost::asio::awaitable<web_server::Response> kill_pty_session(
    const web_server::WebServerState& state, web_server::Request& request);

}  // namespace qb::server::api::runtime
