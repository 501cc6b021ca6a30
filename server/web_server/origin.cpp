/*
 * Decides whether a request's Origin header may use this server. Origins are first parsed into a
 * lower-case scheme, a host and a port, so that different spellings compare equal. The parsed
 * value is then matched against the app's own origins, the development server when enabled, and
 * the public URLs that the running state gives at that moment.
 */
#include "server/web_server/origin.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/text/trim.h"
#include "core/text/unicode.h"

#include "server/web_server/state.h"

namespace qb::server::web_server {

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return false;
  return std::ranges::all_of(scheme, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<ParsedOrigin> parse_origin(std::string_view text) {
  text = text::trim_ascii(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  ParsedOrigin out;
  out.scheme = text::ascii_lower(text.substr(0, sep));
  if (!valid_scheme(out.scheme)) return std::nullopt;
  std::string_view authority = text.substr(sep + 3);
  // A path, query, fragment, user part or inner blank makes the text more than an origin, so it is
  // refused.
  if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped: "[::1]:9080" gives host "::1" and port text "9080".
    host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, whose last group could be mistaken
    // for a port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  out.host = text::ascii_lower(host);
  if (port_text && !port_text->empty()) {
    std::uint16_t port = 0;
    const auto* end = port_text->data() + port_text->size();
    const auto [ptr, ec] = std::from_chars(port_text->data(), end, port);
    // Refuses a number above 65535 (out of range for the type) as well as trailing characters, as
    // in "80x".
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    out.port = port;
  } else {
    out.port = default_port(out.scheme);
  }
  return out;
}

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
  // The shell's own scheme must come without a port, unlike the loopback names above, which must
  // carry the listener's port.
  return parsed->scheme == kShellScheme && parsed->host == "localhost" && !parsed->port;
}

bool origin_allowed(const http::Headers& headers, std::uint16_t port,
                    const std::vector<std::string>& extra, bool dev_origin) {
  const auto origin = http::find_header(headers, "origin");
  if (!origin || !visible_ascii(*origin)) return true;
  if (is_app_origin(*origin, port)) return true;
  const auto parsed = parse_origin(*origin);
  if (!parsed) return false;
  if (dev_origin && parsed->scheme == "http" && parsed->host == "localhost" &&
      parsed->port == kDevServerPort)
    return true;
  // Entries that do not parse match nothing; the others must agree in scheme, host and port.
  return std::ranges::any_of(extra, [&](const std::string& url) {
    const auto other = parse_origin(url);
    return other && *other == *parsed;
  });
}

bool request_origin_allowed(const WebServerState& state, const http::Headers& headers) {
  std::vector<std::string> urls;
  // Without tunnels the list stays empty, and the remaining rules decide alone.
  if (state.tunnels) urls = state.tunnels->public_urls();
  return origin_allowed(headers, state.port, urls, state.ui_dev_origin);
}

}  // namespace qb::server::web_server
