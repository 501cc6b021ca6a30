#pragma once

// The Origin check that the browser-facing endpoints of the server (pairing, the PTY socket, the
// status sockets, the bridge recording socket) apply before they do anything: a request without
// an Origin header (or with one that is not visible ASCII) passes; otherwise its origin must be
// this server's own page (http on localhost, 127.0.0.1 or [::1] at the listener's port), the web
// UI's development server (http://localhost:5181), or the public URL of a running tunnel.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::web_server::pair {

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

// The check above with an explicit port and list of extra origins.
bool origin_allowed(const Request& request, std::uint16_t port,
                    const std::vector<std::string>& extra_origins);

// origin_allowed with the state's port and the tunnels' current public URLs.
bool request_origin_allowed(const WebServerState& state, const Request& request);

}  // namespace qb::server::web_server::pair
