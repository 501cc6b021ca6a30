/*
 * Decides which headers cross between a browser and a dev server, and words the refusals and error
 * texts. The functions keep no state between calls: they work from their arguments and hand back
 * new values. The owner and websocket filters walk the incoming headers and drop some, so an
 * unfamiliar header passes; the shared ones walk a fixed list and look each name up, so an
 * unfamiliar header is left out. Cookie headers are skipped in the copying loops and come back as
 * one rebuilt header from forwarded_cookie_header. For a websocket, check_websocket_handshake
 * comes first, then websocket_request_headers, and offered_protocols supplies the list that
 * chosen_protocol checks the dev server's answer against.
 */
#include "server/preview/proxy/header_rules.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/http/url.h"
#include "core/text/trim.h"

namespace qb::server::preview::proxy {
namespace {

using boost::beast::iequals;

// The array size has to match the number of names: a spare slot would be an empty view, which
// listed() would match against an empty header name. Shared mode does not consult this list, so
// its own two lists must stay free of these names.
constexpr std::array<std::string_view, 8> kHopByHop{"te",
                                                    "trailer",
                                                    "upgrade",
                                                    "connection",
                                                    "keep-alive",
                                                    "transfer-encoding",
                                                    "proxy-authenticate",
                                                    "proxy-authorization"};

// The order here is the order in which shared_request_headers sends them, and the spelling here is
// the one sent.
constexpr std::array<std::string_view, 8> kSharedRequest{"accept",
                                                         "accept-language",
                                                         "range",
                                                         "if-match",
                                                         "if-none-match",
                                                         "if-modified-since",
                                                         "if-unmodified-since",
                                                         "user-agent"};

// Keep these in lower case: shared_response_headers finds "location" with a plain ==, so another
// spelling would skip the rewrite.
constexpr std::array<std::string_view, 9> kSharedResponse{
    "content-type",  "content-length", "content-encoding", "content-language", "content-range",
    "accept-ranges", "etag",           "last-modified",    "location"};

// Beast's client handshake writes its own values for most of these, and the proxy's decorator adds
// headers with insert, which does not replace, so a browser value let through would appear twice.
// Extensions are agreed per connection, and the relay reads and resends whole messages. Cookie is
// here because it is rebuilt without the program's own.
constexpr std::array<std::string_view, 7> kWebSocketOwn{"host",
                                                        "upgrade",
                                                        "connection",
                                                        "sec-websocket-key",
                                                        "sec-websocket-version",
                                                        "sec-websocket-extensions",
                                                        "cookie"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::any_of(names, [&](std::string_view n) { return iequals(n, name); });
}

// Tab and the visible ASCII bytes only.
bool visible_ascii(std::string_view text) {
  // Stricter than free_of_controls: a byte such as 0xC3 fails here but passes there.
  return std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

// No byte below 32 but tab, and no 127.
bool free_of_controls(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    // Where char is signed, 0xC3 would be -61 and count as below 32; the cast keeps bytes from 128
    // up out of the control range.
    const auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != '\t') || b == 127;
  });
}

std::string_view trim(std::string_view text) {
  return text::trim_ascii(text);
}

// Each trimmed cookie piece of every readable Cookie header, in order.
template <class F>
void for_each_cookie_piece(const http::Headers& headers, F&& f) {
  for (const auto& h : headers) {
    if (!iequals(h.name, "cookie") || !visible_ascii(h.value)) continue;
    std::string_view rest = h.value;
    for (;;) {
      // Without a further ";" semi is npos, and substr(0, npos) yields the whole remainder as the
      // last piece. "a=1;" gives "a=1" and then an empty piece, which the callback has to expect.
      const auto semi = rest.find(';');
      f(trim(rest.substr(0, semi)));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
}

std::optional<std::string_view> first(const http::Headers& headers, std::string_view name) {
  return http::find_header(headers, name);
}

}  // namespace

bool is_hop_by_hop(std::string_view name) {
  return listed(kHopByHop, name);
}

bool is_own_bearer(std::string_view value, std::string_view api_token) {
  // "Bearer " is 7 characters long, the same 7 that substr skips below.
  if (!visible_ascii(value) || value.size() < 7) return false;
  if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) return false;
  return trim(value.substr(7)) == api_token;
}

std::optional<std::string> forwarded_cookie_header(const http::Headers& headers) {
  std::string joined;
  for_each_cookie_piece(headers, [&](std::string_view piece) {
    if (piece.empty()) return;
    // A piece without "=" has no name to compare and is kept as it is. Otherwise the whole trimmed
    // name must match, so "qb_owner =x" is dropped and "qb_owner2=1" stays.
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const auto name = trim(piece.substr(0, eq));
      if (name == kServerCookie || name == kOwnerCookie) return;
    }
    if (!joined.empty()) joined += "; ";
    joined += piece;
  });
  if (joined.empty() || !free_of_controls(joined)) return std::nullopt;
  return joined;
}

std::optional<std::string> rewrite_location(std::string_view value, std::uint16_t port) {
  // A control byte would reach the browser in any form: such a Location is not sent.
  if (!free_of_controls(value)) return std::nullopt;
  // A relative Location such as "/login" is already free of the dev server's address, so whatever
  // does not parse as a URL goes out as it came.
  const auto parts = http::parse_url(value);
  if (!parts) return std::string(value);
  const auto authority_at = value.find("://");
  if (authority_at == std::string_view::npos) return std::string(value);
  std::optional<std::uint16_t> effective = parts->port;
  if (!effective) {
    const auto& s = parts->scheme;
    if (s == "http" || s == "ws")
      effective = 80;
    else if (s == "https" || s == "wss")
      effective = 443;
    else if (s == "ftp")
      effective = 21;
  }
  if (!effective) return std::string(value);
  const auto host = parts->host;
  // An exact comparison: "LOCALHOST" matches only because parse_url gives the host in lower case.
  // The IPv6 form is accepted with or without brackets.
  const bool loopback =
      host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
  if (*effective != port || !loopback) return std::string(value);
  auto rest = value.substr(authority_at + 3);
  rest.remove_prefix(std::min(rest.size(), rest.find_first_of("/?#")));
  std::string out;
  // The path of a URL with a host is at least "/".
  if (rest.empty() || rest.front() != '/') out = "/";
  out += rest;
  if (!free_of_controls(out)) return std::nullopt;
  return out;
}

std::string_view set_cookie_name(std::string_view value) {
  // Attributes are cut off first, so that the "=" in "flag; Path=/" is not taken for the cookie's
  // own; that value yields an empty name.
  const auto cut = value.substr(0, value.find(';'));
  const auto eq = cut.find('=');
  if (eq == std::string_view::npos) return {};
  return trim(cut.substr(0, eq));
}

http::Headers owner_request_headers(const http::Headers& headers, std::string_view api_token) {
  http::Headers out;
  // One place more than the input, for the rebuilt Cookie header.
  out.reserve(headers.size() + 1);
  for (const auto& h : headers) {
    // Host is left out because the caller sets it to the dev server's own address.
    if (is_hop_by_hop(h.name) || iequals(h.name, "host") || iequals(h.name, "cookie")) continue;
    // The body has been read whole already: its length is the proxy's to state, and nothing
    // waits for leave to send it.
    if (iequals(h.name, "expect") || iequals(h.name, "content-length")) continue;
    // Only the program's token is held back; another Authorization value is meant for the dev
    // server and passes.
    if (iequals(h.name, "authorization") && is_own_bearer(h.value, api_token)) continue;
    out.push_back(h);
  }
  if (auto cookie = forwarded_cookie_header(headers)) out.push_back({"Cookie", std::move(*cookie)});
  return out;
}

http::Headers shared_request_headers(const http::Headers& headers) {
  http::Headers out;
  // Walking the list rather than the request fixes the order and spelling of the result and sends
  // each name once at most.
  for (const auto name : kSharedRequest) {
    if (const auto v = first(headers, name)) out.push_back({std::string(name), std::string(*v)});
  }
  return out;
}

http::Headers owner_response_headers(http::Headers headers) {
  // Works on the by-value copy, which the proxy moves in. Removing the old Cache-Control here
  // leaves the one appended below as the only one.
  std::erase_if(headers, [](const http::Header& h) {
    if (is_hop_by_hop(h.name) || iequals(h.name, "cache-control")) return true;
    if (!iequals(h.name, "set-cookie")) return false;
    const auto name = set_cookie_name(h.value);
    // Case is ignored and the name is already trimmed, so " QB_preview_server=x" is dropped too,
    // while "qbx=1" stays because its third character is not "_".
    return name.size() >= 3 && iequals(name.substr(0, 3), "qb_");
  });
  headers.push_back({"Cache-Control", "no-store"});
  return headers;
}

http::Headers shared_response_headers(const http::Headers& headers, std::uint16_t port) {
  http::Headers out;
  for (const auto name : kSharedResponse) {
    const auto v = first(headers, name);
    if (!v) continue;
    if (name == "location") {
      // A Location that rewrite_location refuses is left out on its own; the rest of the answer
      // still goes through.
      if (auto rewritten = rewrite_location(*v, port))
        out.push_back({std::string(name), std::move(*rewritten)});
      continue;
    }
    out.push_back({std::string(name), std::string(*v)});
  }
  out.push_back({"Cache-Control", "no-store"});
  return out;
}

http::Headers websocket_request_headers(const http::Headers& headers, std::string_view api_token) {
  http::Headers out;
  for (const auto& h : headers) {
    // Sec-WebSocket-Protocol is not in the list, so the dev server sees the browser's offer and
    // can choose from it.
    if (listed(kWebSocketOwn, h.name)) continue;
    if (iequals(h.name, "authorization") && is_own_bearer(h.value, api_token)) continue;
    out.push_back(h);
  }
  if (auto cookie = forwarded_cookie_header(headers)) out.push_back({"Cookie", std::move(*cookie)});
  return out;
}

std::vector<std::string> offered_protocols(const http::Headers& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (!iequals(h.name, "sec-websocket-protocol")) continue;
    std::string_view rest = h.value;
    for (;;) {
      const auto comma = rest.find(',');
      const auto entry = trim(rest.substr(0, comma));
      // Empty entries are skipped: "p1,,p2" gives p1 and p2. Order and duplicates are kept across
      // several headers.
      if (!entry.empty()) out.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::optional<std::string> chosen_protocol(std::optional<std::string_view> upstream,
                                           const std::vector<std::string>& offered) {
  if (!upstream || !visible_ascii(*upstream)) return std::nullopt;
  // Without a match the browser's answer carries no protocol header at all; the websocket itself
  // still goes ahead.
  if (std::ranges::find(offered, *upstream) == offered.end()) return std::nullopt;
  return std::string(*upstream);
}

std::optional<HandshakeRefusal> check_websocket_handshake(std::string_view method,
                                                          const http::Headers& headers) {
  if (method != "GET") return HandshakeRefusal{405, "Request method must be `GET`"};
  // Looks through every header of that name and every comma-separated entry, ignoring case:
  // "keep-alive, Upgrade" splits into "keep-alive" and "Upgrade", and the second satisfies
  // "upgrade".
  auto has_token = [&](std::string_view name, std::string_view token) {
    for (const auto& h : headers) {
      if (!iequals(h.name, name)) continue;
      std::string_view rest = h.value;
      for (;;) {
        const auto comma = rest.find(',');
        if (iequals(trim(rest.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return false;
  };
  if (!has_token("connection", "upgrade"))
    return HandshakeRefusal{400, "Connection header did not include 'upgrade'"};
  if (!has_token("upgrade", "websocket"))
    return HandshakeRefusal{400, "`Upgrade` header did not include 'websocket'"};
  // The whole value is compared, not a list of tokens. A missing header gives an empty optional,
  // which differs from "13" and is refused with the same text.
  if (first(headers, "sec-websocket-version") != std::optional<std::string_view>("13"))
    return HandshakeRefusal{400, "`Sec-WebSocket-Version` header did not include '13'"};
  if (!first(headers, "sec-websocket-key"))
    return HandshakeRefusal{400, "`Sec-WebSocket-Key` header missing"};
  // An empty result means the request may go on. The texts above are string literals, so a
  // refusal's string_view stays valid after the headers are gone.
  return std::nullopt;
}

// The proxy uses this wording for its 502 and its 503 answers alike. The host is printed as
// configured, even when it could not be read as an address.
std::string upstream_error_text(std::string_view host, std::uint16_t port, std::string_view text) {
  return fmt::format("Server Preview upstream {}:{} error: {}", host, port, text);
}

std::string upstream_websocket_error_text(std::string_view host, std::uint16_t port,
                                          std::string_view text) {
  return fmt::format("Server Preview upstream {}:{} WebSocket error: {}", host, port, text);
}

}  // namespace qb::server::preview::proxy
