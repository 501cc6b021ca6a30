#pragma once

// The Origin checks of the browser-facing endpoints: which page origins may talk to the local
// server (the desktop window's pages, the web UI on the server's own port, the web UI's
// development server, and the public URLs of the running tunnels).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/headers.h"

namespace qb::server::web_server {

struct WebServerState;

// The URL scheme under which the desktop window serves its pages ("quillbay://localhost"), and
// the host of their http form ("http://quillbay.localhost").
inline constexpr std::string_view kShellScheme = "quillbay";
inline constexpr std::string_view kShellHttpHost = "quillbay.localhost";
// The web UI's development server: http://localhost:5181.
inline constexpr std::uint16_t kDevServerPort = 5181;

// The parsed form of an Origin ("null", texts that are no URL and URLs without a host give
// none).
struct ParsedOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::optional<std::uint16_t>
      port;  // explicit, else the scheme's default (http/ws 80, https/wss 443)

  bool operator==(const ParsedOrigin&) const = default;
};

// "scheme://host[:port]" with trailing "/" and surrounding white space removed; none for
// anything else (an opaque "null", a path, user information, a bad port).
std::optional<ParsedOrigin> parse_origin(std::string_view text);

// One of the built-in origins for the server's `port`: the desktop window's pages, or http on
// localhost, 127.0.0.1 or ::1 with exactly `port`.
bool is_app_origin(std::string_view origin, std::uint16_t port);

// Whether a request's Origin is acceptable: none (or one that is not visible ASCII) is; a
// built-in origin, the development server when `dev_origin` is set and an origin equal to one of
// `extra` are; everything else, also an Origin that does not parse, is refused.
bool origin_allowed(const http::Headers& headers, std::uint16_t port,
                    const std::vector<std::string>& extra, bool dev_origin = false);

// origin_allowed with the state's port and the public URLs of the tunnels running right now.
bool request_origin_allowed(const WebServerState& state, const http::Headers& headers);

// Tabs and visible ASCII (0x20-0x7E) only.
bool visible_ascii(std::string_view text);

}  // namespace qb::server::web_server
