#pragma once

// The workspace folder endpoints.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::workspaces {

// GET /api/workspaces.
boost::asio::awaitable<web_server::Response> list_workspaces(
    const web_server::WebServerState& state, web_server::Request& request);

// POST /api/workspaces.
boost::asio::awaitable<web_server::Response> add_workspace(const web_server::WebServerState& state,
                                                           web_server::Request& request);

// POST /api/workspaces/create.
boost::asio::awaitable<web_server::Response> create_workspace(
    const web_server::WebServerState& state, web_server::Request& request);

// POST /api/workspaces/remove.
boost::asio::awaitable<web_server::Response> remove_workspace(
    const web_server::WebServerState& state, web_server::Request& request);

// PUT /api/workspaces/order.
boost::asio::awaitable<web_server::Response> order_workspaces(
    const web_server::WebServerState& state, web_server::Request& request);

// PUT /api/workspaces/default.
boost::asio::awaitable<web_server::Response> set_default_workspace(
    const web_server::WebServerState& state, web_server::Request& request);

}  // namespace qb::server::api::workspaces
