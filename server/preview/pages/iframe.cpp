/*
 * Builds the response for the preview app page, whose security policy lets it frame its own origin
 * and, when a loopback host is given, the dev servers on the listed ports.
 */
#include "server/preview/pages/iframe.h"

#include <algorithm>
#include <vector>

namespace qb::server::preview::pages::iframe {

std::string frame_sources(std::span<const std::optional<std::uint16_t>> ports,
                          std::optional<std::string_view> loopback_host) {
  std::string sources = "'self'";
  // Without a loopback host, server previews load through the content route, so no port is listed.
  if (!loopback_host) return sources;
  std::vector<std::uint16_t> live;
  for (const auto& port : ports) {
    if (port) live.push_back(*port);
  }
  std::ranges::sort(live);
  const auto repeated = std::ranges::unique(live);
  live.erase(repeated.begin(), repeated.end());
  for (auto port : live) {
    sources += " http://";
    sources += *loopback_host;
    sources += ':';
    sources += std::to_string(port);
  }
  return sources;
}

web_server::Response app_page_response(std::string html,
                                       std::span<const std::optional<std::uint16_t>> ports,
                                       std::optional<std::string_view> loopback_host) {
  web_server::Response response;
  response.status = 200;
  response.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  // Everything starts out forbidden by default-src 'none', so a new kind of resource needs its own
  // directive here.
  response.headers.push_back(
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; script-src-attr 'none'; "
       "style-src 'self' 'unsafe-inline'; img-src 'self' https: data: blob:; "
       "media-src 'self' https: data: blob:; font-src 'self' data:; connect-src 'self'; "
       "frame-src " +
           frame_sources(ports, loopback_host) +
           "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"});
  response.headers.push_back({"Referrer-Policy", "no-referrer"});
  response.headers.push_back({"X-Content-Type-Options", "nosniff"});
  response.body = std::move(html);
  return response;
}

}  // namespace qb::server::preview::pages::iframe
