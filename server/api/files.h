#pragma once

// The chat file endpoints: upload into the upload cache and download.

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::files {

// POST /api/chat/uploads (and the preview owner's upload route).
boost::asio::awaitable<web_server::Response> upload_chat_file(
    const web_server::WebServerState& state, web_server::Request& request);

// GET /api/chat/files/download.
boost::asio::awaitable<web_server::Response> download_chat_file(
    const web_server::WebServerState& state, web_server::Request& request);

}  // namespace qb::server::api::files
