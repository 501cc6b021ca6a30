#pragma once

// The header rules of the dev-server proxy, free of any I/O: which request headers reach a dev
// server and which of its answer headers reach the browser, in owner mode (every end-to-end
// header but the program's own credentials) and in shared mode (a fixed list each way, with
// loopback redirects made relative), and the texts of the proxy's own answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/headers.h"

namespace qb::server::preview::proxy {

// The cookie that selects the previewed dev server, and the owner's cookie.
inline constexpr std::string_view kServerCookie = "qb_preview_server";
inline constexpr std::string_view kOwnerCookie = "qb_owner";

// te, trailer, upgrade, connection, keep-alive, transfer-encoding, proxy-authenticate and
// proxy-authorization (ASCII case ignored): never forwarded in either direction.
bool is_hop_by_hop(std::string_view name);

// True when the Authorization value presents `api_token` as a bearer token ("Bearer " or
// "bearer ", then the token with white space around it).
bool is_own_bearer(std::string_view value, std::string_view api_token);

// The request's cookies without "qb_preview_server" and "qb_owner", joined with "; " into one
// Cookie value; none when nothing is left.
std::optional<std::string> forwarded_cookie_header(const http::Headers& headers);

// A Location of the dev server as the shared-mode browser gets it: an absolute URL to the dev
// server itself (localhost, 127.0.0.1 or [::1] at `port`) becomes its path, query and fragment;
// anything else passes unchanged; none when the value holds a control byte.
std::optional<std::string> rewrite_location(std::string_view value, std::uint16_t port);

// The name of the cookie a Set-Cookie value sets (the trimmed text before the first "=").
std::string_view set_cookie_name(std::string_view value);

// The headers sent to the dev server in owner mode: every value in order except hop-by-hop
// headers, Host, Cookie, Expect, Content-Length and the program's own bearer token, then one Cookie
// header with the remaining cookies.
http::Headers owner_request_headers(const http::Headers& headers, std::string_view api_token);

// The headers sent to the dev server in shared mode: the first value of each of accept,
// accept-language, range, if-match, if-none-match, if-modified-since, if-unmodified-since and
// user-agent, in that order; nothing else.
http::Headers shared_request_headers(const http::Headers& headers);

// The dev server's answer headers as the browser gets them in owner mode: every value in order
// except hop-by-hop headers and a Set-Cookie whose cookie name begins with "qb_" (the dev server
// may not set or replace the program's cookies), Cache-Control replaced by "no-store".
http::Headers owner_response_headers(http::Headers headers);

// The same in shared mode: the first value of each of content-type, content-length,
// content-encoding, content-language, content-range, accept-ranges, etag, last-modified and
// location (rewritten for `port`), then Cache-Control "no-store".
http::Headers shared_response_headers(const http::Headers& headers, std::uint16_t port);

// The headers a websocket handshake to the dev server carries beside the client handshake's own:
// every value except host, upgrade, connection, sec-websocket-key, sec-websocket-version,
// sec-websocket-extensions, cookie and the program's own bearer token, then one Cookie header.
http::Headers websocket_request_headers(const http::Headers& headers, std::string_view api_token);

// The protocols a browser offers: each comma-separated entry of its Sec-WebSocket-Protocol
// headers, trimmed.
std::vector<std::string> offered_protocols(const http::Headers& headers);

// The protocol the browser's handshake answer names: the dev server's choice when it is plain
// visible ASCII (tab allowed) and one of the offered protocols byte for byte.
std::optional<std::string> chosen_protocol(std::optional<std::string_view> upstream,
                                           const std::vector<std::string>& offered);

// Why a request that asks for an upgrade cannot become a websocket, as the server's handshake
// check words it: {405, "Request method must be `GET`"} or a 400 text; none when it can.
struct HandshakeRefusal {
  unsigned status;
  std::string_view text;
};
std::optional<HandshakeRefusal> check_websocket_handshake(std::string_view method,
                                                          const http::Headers& headers);

// "Server Preview upstream 127.0.0.1:<port> error: <text>" and its websocket form
// "... WebSocket error: <text>".
std::string upstream_error_text(std::string_view host, std::uint16_t port, std::string_view text);
std::string upstream_websocket_error_text(std::string_view host, std::uint16_t port,
                                          std::string_view text);

// The body of the 405 answer to a shared-mode request that is neither GET nor HEAD.
inline constexpr std::string_view kSharedMethodText =
    "Quillbay shared Server Preview only supports GET and HEAD requests.";

}  // namespace qb::server::preview::proxy
