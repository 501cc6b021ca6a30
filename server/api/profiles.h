#pragma once

// The model profile endpoints.

#include <boost/asio/awaitable.hpp>

#include "core/json/json.h"
#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::profiles {

// The summaries of the stored profiles, in the stored order, as GET /api/model-profiles lists
// them (credentials never enter them). Blocking.
json::Json model_profile_summaries();

// GET /api/profiles.
boost::asio::awaitable<web_server::Response> list_profiles(const web_server::WebServerState& state,
                                                           web_server::Request& request);

// GET /api/model-profiles.
boost::asio::awaitable<web_server::Response> list_model_profiles(
    const web_server::WebServerState& state, web_server::Request& request);

// POST /api/model-profiles.
boost::asio::awaitable<web_server::Response> create_model_profile(
    const web_server::WebServerState& state, web_server::Request& request);

// PUT /api/model-profiles/order.
boost::asio::awaitable<web_server::Response> order_model_profiles(
    const web_server::WebServerState& state, web_server::Request& request);

// GET /api/model-profiles/{id}.
boost::asio::awaitable<web_server::Response> get_model_profile(
    const web_server::WebServerState& state, web_server::Request& request);

// PUT /api/model-profiles/{id}.
boost::asio::awaitable<web_server::Response> update_model_profile(
    const web_server::WebServerState& state, web_server::Request& request);

// DELETE /api/model-profiles/{id}.
boost::asio::awaitable<web_server::Response> delete_model_profile(
    const web_server::WebServerState& state, web_server::Request& request);

}  // namespace qb::server::api::profiles
