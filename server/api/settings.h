#pragma once

// The settings endpoints: settings.json read with its revision, replaced, patched.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::settings {

// GET /api/settings.
boost::asio::awaitable<web_server::Response> get_settings(const web_server::WebServerState& state,
                                                          web_server::Request& request);

// PUT /api/settings.
boost::asio::awaitable<web_server::Response> put_settings(const web_server::WebServerState& state,
                                                          web_server::Request& request);

// PATCH /api/settings.
boost::asio::awaitable<web_server::Response> patch_settings(const web_server::WebServerState& state,
                                                            web_server::Request& request);

}  // namespace qb::server::api::settings
