#pragma once

// The settings endpoints: settings.json read with its revision (secrets masked), replaced under
// If-Match (a masked secret sent back keeps the stored one), patched, and read afresh into the
// program's settings cache.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "server/api/api_error.h"

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::settings {

// The revision a PUT names in If-Match: exactly one strong entity tag of 64 hexadecimal digits,
// lower-cased. 428 "PUT /api/settings requires If-Match" without the header, 400 "invalid
// If-Match header" for anything else (weak tags, "*", lists, spaces).
std::expected<std::string, ApiError> if_match_revision(const web_server::Request& request);

// GET /api/settings.
boost::asio::awaitable<web_server::Response> get_settings(const web_server::WebServerState& state,
                                                          web_server::Request& request);

// PUT /api/settings.
boost::asio::awaitable<web_server::Response> put_settings(const web_server::WebServerState& state,
                                                          web_server::Request& request);

// PATCH /api/settings.
boost::asio::awaitable<web_server::Response> patch_settings(const web_server::WebServerState& state,
                                                            web_server::Request& request);

// POST /api/settings/reload.
boost::asio::awaitable<web_server::Response> reload_settings(
    const web_server::WebServerState& state, web_server::Request& request);

}  // namespace qb::server::api::settings
