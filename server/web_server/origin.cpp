#include "server/web_server/origin.h"

#include <algorithm>

#include "server/web_server/state.h"

namespace qb::server::web_server {
bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_app_origin(std::string_view origin, std::uint16_t port) {
  const auto parsed = parse_origin(origin);
  if (!parsed) return false;
  if (parsed->scheme == "http" && parsed->host == kShellHttpHost && parsed->port == 80) return true;
  if (parsed->scheme == "http" && parsed->port == port &&
      (parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "::1"))
    return true;
  return parsed->scheme == kShellScheme && parsed->host == "localhost" && !parsed->port;
}

bool origin_allowed(const http::Headers& headers, std::uint16_t port,
                    const std::vector<std::string>& extra) {
  const auto origin = http::find_header(headers, "origin");
  if (!origin || !visible_ascii(*origin)) return true;
  if (is_app_origin(*origin, port)) return true;
  const auto parsed = parse_origin(*origin);
  if (!parsed) return false;
  if (parsed->scheme == "http" && parsed->host == "localhost" && parsed->port == kDevServerPort)
    return true;
  return std::ranges::any_of(extra, [&](const std::string& url) {
    const auto other = parse_origin(url);
    return other && *other == *parsed;
  });
}

bool request_origin_allowed(const WebServerState& state, const http::Headers& headers) {
  std::vector<std::string> urls;
  if (state.tunnels) urls = state.tunnels->public_urls();
  return origin_allowed(headers, state.port, urls);
}

}  // namespace qb::server::web_server
