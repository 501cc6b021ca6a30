#pragma once

// The Origin check of the chat socket's upgrade: a request without an Origin (or with one that
// holds a byte other than a tab or visible ASCII) passes; otherwise the origin must be the web UI
// on this server's port (http on localhost, 127.0.0.1 or ::1), the web UI's development server
// (http://localhost:5181), or one of the extra origins (the running tunnels' public URLs) with
// the same scheme, host and port (default ports filled in). An origin that does not parse, such
// as "null", is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web_server/http.h"

namespace qb::server::ws::chat {

struct ParsedOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::optional<std::uint16_t> port;

  friend bool operator==(const ParsedOrigin&, const ParsedOrigin&) = default;
};

std::optional<ParsedOrigin> parse_origin(std::string_view text);

bool chat_origin_allowed(const web_server::Request& request, std::uint16_t port,
                         const std::vector<std::string>& extra_origins);

}  // namespace qb::server::ws::chat
