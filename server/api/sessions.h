#pragma once

// The PTY session, launch-session, tmux and workspace thread endpoints.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::sessions {

// GET /api/sessions.
boost::asio::awaitable<web_server::Response> list_sessions(const web_server::WebServerState& state,
                                                           web_server::Request& request);

// POST /api/sessions.
boost::asio::awaitable<web_server::Response> create_session(const web_server::WebServerState& state,
                                                            web_server::Request& request);

// DELETE /api/sessions/{session_id}.
boost::asio::awaitable<web_server::Response> delete_session(const web_server::WebServerState& state,
                                                            web_server::Request& request);

// DELETE /api/pty/{session_id}.
boost::asio::awaitable<web_server::Response> kill_pty_session(
    const web_server::WebServerState& state, web_server::Request& request);

// POST /api/launch-sessions.
boost::asio::awaitable<web_server::Response> launch_sessions_batch(
    const web_server::WebServerState& state, web_server::Request& request);

// GET /api/agents/{agent_id}/launch-sessions.
boost::asio::awaitable<web_server::Response> list_agent_launch_sessions(
    const web_server::WebServerState& state, web_server::Request& request);

// POST /api/agents/{agent_id}/launch-sessions/{session_id}/archive.
boost::asio::awaitable<web_server::Response> archive_launch_session(
    const web_server::WebServerState& state, web_server::Request& request);

// POST /api/agents/{agent_id}/launch-sessions/{session_id}/unarchive.
boost::asio::awaitable<web_server::Response> unarchive_launch_session(
    const web_server::WebServerState& state, web_server::Request& request);

// GET /api/tmux/sessions.
boost::asio::awaitable<web_server::Response> list_tmux_sessions(
    const web_server::WebServerState& state, web_server::Request& request);

// POST /api/workspace-threads/init.
boost::asio::awaitable<web_server::Response> init_workspace_thread(
    const web_server::WebServerState& state, web_server::Request& request);

}  // namespace qb::server::api::sessions
