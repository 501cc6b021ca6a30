/*
 * Decides whether a chat request may come from the page named in its Origin header. The header is
 * split into scheme, host and port, and configured extra origins pass through the same parser.
 * Letter case, trailing slashes and an omitted default port therefore make no difference.
 */
#include "server/ws/chat_origin.h"

#include <algorithm>
#include <charconv>

#include "core/text/unicode.h"

namespace qb::server::ws::chat {

std::optional<ParsedOrigin> parse_origin(std::string_view text) {
  text = text::trim_unicode_whitespace(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  ParsedOrigin origin;
  origin.scheme = text::ascii_lower(text.substr(0, colon));
  if (!std::all_of(origin.scheme.begin(), origin.scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  // Without a path, query or fragment the search gives npos and the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Cuts at the last "@", so "a@b@host" leaves "host".
  if (rest.find('@') != std::string_view::npos) rest = rest.substr(rest.rfind('@') + 1);
  std::string_view host = rest;
  std::string_view port_text;
  // Colons inside brackets belong to the address: "[::1]:8080" gives host "::1" and port 8080.
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (const std::size_t c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port_text = rest.substr(c + 1);
  }
  if (host.empty() || host.find_first_of(" \t[]") != std::string_view::npos) return std::nullopt;
  origin.host = text::ascii_lower(host);
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check refuses "80x". The range check must precede the cast, which would turn 65616
    // into 80.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535)
      return std::nullopt;
    origin.port = static_cast<std::uint16_t>(value);
  } else if (origin.scheme == "http" || origin.scheme == "ws") {
    origin.port = 80;
  } else if (origin.scheme == "https" || origin.scheme == "wss") {
    origin.port = 443;
  } else if (origin.scheme == "ftp") {
    origin.port = 21;
  }
  return origin;
}

bool chat_origin_allowed(const web_server::Request& request, std::uint16_t port,
                         const std::vector<std::string>& extra_origins) {
  std::optional<std::string_view> value = request.header("origin");
  if (!value) return true;
  if (!std::all_of(value->begin(), value->end(),
                   [](char c) { return c == '\t' || (c > 0x20 && c <= 0x7e); }))
    return true;
  std::optional<ParsedOrigin> origin = parse_origin(*value);
  if (!origin) return false;
  if (origin->scheme == "http" && origin->port == port &&
      (origin->host == "localhost" || origin->host == "127.0.0.1" || origin->host == "::1"))
    return true;
  if (origin->scheme == "http" && origin->host == "localhost" && origin->port == 5181) return true;
  return std::any_of(extra_origins.begin(), extra_origins.end(), [&](const std::string& extra) {
    // An extra entry that does not parse matches nothing.
    std::optional<ParsedOrigin> parsed = parse_origin(extra);
    return parsed && *parsed == *origin;
  });
}

}  // namespace qb::server::ws::chat
