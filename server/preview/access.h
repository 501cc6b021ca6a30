#pragma once

// Who may use the preview pages' listener, and the small answers every preview route shares.
//
// The preview pages have an origin of their own (the pages listener, by default the daemon's port
// + 1 on 127.0.0.1), apart from the web UI, whose pages hold the API token, and from the
// dev-server proxy, which runs code the program did not write. Admission looks at the Origin
// first and at the credential second: a request is the owner's only with the API token as a
// bearer header or with the cookie of a live owner session, never because of its address or a
// missing Origin. Cookies are HttpOnly and SameSite=Strict, and never enough alone, because
// cookies do not separate ports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/web_server/http.h"

namespace qb::server::preview {

// The ports of the three origins of one program run.
struct Origins {
  std::uint16_t daemon = 0;
  std::uint16_t pages = 0;
  std::uint16_t proxy = 0;

  // "http://127.0.0.1:<port>" of the pages listener and of the proxy listener.
  std::string pages_origin() const;
  std::string proxy_origin() const;
  std::string daemon_origin() const;
};

inline constexpr std::string_view kOwnerCookie = "qb_owner";
inline constexpr std::string_view kNotFoundText = "Preview not found or expired.";

// Whether the request's Origin admits it to an owner action: no Origin (a top-level navigation,
// a native client), or http on 127.0.0.1, localhost or [::1] with exactly the pages port. An
// Origin that is not tabs and visible ASCII counts as absent; one that does not parse is refused.
bool pages_origin_allowed(const web_server::Request& request, std::uint16_t pages_port);

// The credential half of owner access: the API token as a bearer header (compared in constant
// time), or a "qb_owner" cookie holding a live owner session.
bool is_owner(const web_server::Request& request);

// "localhost", "[::1]" or "127.0.0.1": the loopback name the request's Host uses.
std::string loopback_host(const web_server::Request& request);

// 404 "Preview not found or expired." as plain text.
web_server::Response not_found();

// 302 to the web UI's entry on the daemon's origin, naming `target` (percent-encoded byte by
// byte) as the page to come back to: "<daemon origin>/qb/?next=<target>".
web_server::Response login_redirect(std::string_view daemon_origin, std::string_view target);

// login_redirect with the request's own target ("/qb" followed by its path and query);
// `fallback_path` (without "/qb") stands in for an empty path.
web_server::Response login_redirect_here(std::string_view daemon_origin,
                                         const web_server::Request& request,
                                         std::string_view fallback_path);

// Cache-Control "no-store", replacing any earlier value.
web_server::Response with_no_store(web_server::Response response);

// The request target without its "ticket" query parameters ("/qb/preview/u/a?ticket=x&y=1" ->
// "/qb/preview/u/a?y=1"), and the first ticket's decoded value when there is one.
struct TicketSplit {
  std::string target;
  std::optional<std::string> ticket;
};
TicketSplit split_ticket(std::string_view target);

// The Set-Cookie value that gives a browser a new owner session ("qb_owner", Path=/qb/, Secure,
// HttpOnly, SameSite=Strict, a session cookie).
std::string owner_session_cookie(std::string_view session);

}  // namespace qb::server::preview
