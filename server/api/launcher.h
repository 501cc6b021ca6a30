#pragma once

// The launcher preference endpoints and the launch plan.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::launcher {

// GET /api/launcher/preferences.
boost::asio::awaitable<web_server::Response> get_preferences(
    const web_server::WebServerState& state, web_server::Request& request);

// PUT /api/launcher/default-agent.
boost::asio::awaitable<web_server::Response> set_default_agent(
    const web_server::WebServerState& state, web_server::Request& request);

// PUT /api/launcher/agent-profile.
boost::asio::awaitable<web_server::Response> set_agent_profile(
    const web_server::WebServerState& state, web_server::Request& request);

// PUT /api/launcher/agent-workspace.
boost::asio::awaitable<web_server::Response> set_agent_workspace(
    const web_server::WebServerState& state, web_server::Request& request);

// PUT /api/launcher/agent-launch-args.
boost::asio::awaitable<web_server::Response> set_agent_launch_args(
    const web_server::WebServerState& state, web_server::Request& request);

// PUT /api/launcher/selected-agent.
boost::asio::awaitable<web_server::Response> set_selected_agent(
    const web_server::WebServerState& state, web_server::Request& request);

// PUT /api/launcher/local-agent-api.
boost::asio::awaitable<web_server::Response> set_local_agent_api(
    const web_server::WebServerState& state, web_server::Request& request);

// PUT /api/launcher/local-agent-api/agent.
boost::asio::awaitable<web_server::Response> set_local_agent_api_agent(
    const web_server::WebServerState& state, web_server::Request& request);

// PUT /api/launcher/profile-connection.
boost::asio::awaitable<web_server::Response> set_profile_connection(
    const web_server::WebServerState& state, web_server::Request& request);

// POST /api/launcher/plan.
boost::asio::awaitable<web_server::Response> launch_plan(const web_server::WebServerState& state,
                                                         web_server::Request& request);

}  // namespace qb::server::api::launcher
