#pragma once

// The preview endpoints.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::previews {

// GET /api/previews: every preview and the first tunnel's public URL, not cached.
boost::asio::awaitable<web_server::Response> list_previews(const web_server::WebServerState& state,
                                                           web_server::Request& request);

// DELETE /api/previews/{slug}: "Preview <slug> closed", or 404 "Preview <slug> not found".
boost::asio::awaitable<web_server::Response> delete_preview(const web_server::WebServerState& state,
                                                            web_server::Request& request);

}  // namespace qb::server::api::previews
