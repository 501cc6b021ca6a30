#include "server/web_server/origin.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "server/web_server/state.h"

namespace qb::server::web_server {
namespace {

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool valid_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return false;
  return std::string_view("#%/:<>?@[\\]^|").find(c) == std::string_view::npos;
}

}  // namespace

bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<ParsedOrigin> parse_origin(std::string_view origin_text) {
  auto rest = text::trim_ascii(origin_text);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto sep = rest.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  ParsedOrigin out;
  if (!valid_scheme(rest.substr(0, sep))) return std::nullopt;
  out.scheme = text::ascii_lower(rest.substr(0, sep));
  auto authority = rest.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
    if (host.empty() || !std::ranges::all_of(host, [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return std::nullopt;
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (!std::ranges::all_of(host, valid_host_char)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  out.host = text::ascii_lower(host);
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    const auto* end = port_text.data() + port_text.size();
    const auto r = std::from_chars(port_text.data(), end, value);
    if (r.ec != std::errc{} || r.ptr != end || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  } else {
    out.port = default_port(out.scheme);
  }
  return out;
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
