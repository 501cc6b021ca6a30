#pragma once

// The request-body limits of the local web server.

#include <cstddef>
#include <string_view>

namespace qb::server::web_server {

// The model-API group (/bridge, /local-api, /local-agent) and the two upload routes.
inline constexpr std::size_t kLargeBodyLimit = 64u << 20;
// Every other route; also the largest websocket message.
inline constexpr std::size_t kDefaultBodyLimit = 8u << 20;

// The body limit of a request to `path` (the decoded path as the client sent it, "/qb" kept).
std::size_t body_limit_for(std::string_view path);

}  // namespace qb::server::web_server
