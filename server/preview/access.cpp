/*
 * Holds the two checks behind owner access, plus the small responses and string rewrites that the
 * preview routes share. pages_origin_allowed and is_owner do not call each other, so an owner
 * action has to run both. A caller without a credential can be sent to log in through
 * login_redirect_here, which rebuilds the requested path and hands it to login_redirect. Nothing
 * here keeps state of its own; live sessions sit in the store behind owner_sessions().
 */
#include "server/preview/access.h"

#include <fmt/format.h>

#include "core/auth/pair/owner_sessions.h"
#include "core/http/form.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "core/util/constant_time.h"
#include "server/web_server/auth.h"
#include "server/web_server/origin.h"
#include "server/web_server/pair.h"

namespace qb::server::preview {

namespace {

std::string loopback_origin(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

// Compared with a parsed Origin host, so the IPv6 name has no brackets. loopback_host returns it
// bracketed, because its result goes into URLs.
bool is_loopback_name(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

std::string Origins::pages_origin() const {
  return loopback_origin(pages);
}
std::string Origins::proxy_origin() const {
  return loopback_origin(proxy);
}
std::string Origins::daemon_origin() const {
  return loopback_origin(daemon);
}

bool pages_origin_allowed(const web_server::Request& request, std::uint16_t pages_port) {
  const auto origin = request.header("origin");
  // True here means no more than "not refused": without a readable Origin the decision rests on
  // is_owner.
  if (!origin || !web_server::visible_ascii(*origin)) return true;
  const auto parsed = web_server::parse_origin(*origin);
  return parsed && parsed->scheme == "http" && is_loopback_name(parsed->host) &&
         parsed->port == pages_port;
}

bool is_owner(const web_server::Request& request) {
  if (const auto bearer = web_server::auth::bearer_token(request.headers)) {
    // An empty configured token is skipped so that it cannot match an empty bearer value. A wrong
    // bearer does not end the check; the cookie is still tried.
    if (!request.auth.api_token.empty() && util::constant_time_eq(request.auth.api_token, *bearer))
      return true;
  }
  const auto cookie = web_server::request_cookie(request, kOwnerCookie);
  return cookie && !cookie->empty() && auth::pair::owner_sessions().valid(*cookie);
}

// The result is one of three fixed strings, so no text of the Host header reaches a URL built from
// it.
std::string loopback_host(const web_server::Request& request) {
  const auto host = request.header("host");
  if (!host || !web_server::visible_ascii(*host)) return "127.0.0.1";
  const std::string lower = text::ascii_lower(*host);
  // The colon belongs to the prefix: "localhost:5" matches, while "localhost.example" falls
  // through to 127.0.0.1.
  if (lower == "localhost" || lower.starts_with("localhost:")) return "localhost";
  if (lower == "::1" || lower.starts_with("[::1]")) return "[::1]";
  return "127.0.0.1";
}

web_server::Response not_found() {
  return web_server::text_response(404, std::string(kNotFoundText));
}

web_server::Response login_redirect(std::string_view daemon_origin, std::string_view target) {
  web_server::Response out = web_server::empty_response(302);
  out.set_header("Location",
                 std::string(daemon_origin) + "/qb/?next=" + http::percent_encode(target));
  return out;
}

web_server::Response login_redirect_here(std::string_view daemon_origin,
                                         const web_server::Request& request,
                                         std::string_view fallback_path) {
  // The target as the client sent it, less the mount: its path (the fallback when it has none,
  // as an authority-only target) and its query.
  std::string_view raw = request.target;
  // "/qb/preview/u/a?x=1" splits into "/qb/preview/u/a" and "?x=1". The path loses its "/qb" and
  // gets it back below, so the mount is not doubled. A bare "/qb" leaves an empty path and ends as
  // "/qb/".
  const auto question = raw.find('?');
  std::string_view path = raw.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : raw.substr(question);
  if (!path.starts_with('/')) {
    path = fallback_path;
  } else if (path == "/qb" || path.starts_with("/qb/")) {
    path.remove_prefix(3);
  }
  std::string target = "/qb";
  target += path.empty() ? std::string_view("/") : path;
  target += query;
  return login_redirect(daemon_origin, target);
}

web_server::Response with_no_store(web_server::Response response) {
  response.set_header("Cache-Control", "no-store");
  return response;
}

TicketSplit split_ticket(std::string_view target) {
  TicketSplit out;
  const auto question = target.find('?');
  out.target = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  std::string kept;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::string_view name = piece.substr(0, piece.find('='));
    // Names are compared whole and undecoded, so "tickets" is kept. Later tickets are dropped from
    // the target as well, but the first one's value stands, even when it is empty.
    if (name == "ticket") {
      if (!out.ticket) {
        const auto eq = piece.find('=');
        out.ticket = eq == std::string_view::npos
                         ? std::string()
                         : web_server::auth::percent_decode(piece.substr(eq + 1));
      }
    } else if (!piece.empty()) {
      // Empty pieces vanish: "a=1&&b=2" is rebuilt as "a=1&b=2".
      if (!kept.empty()) kept += '&';
      kept += piece;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) out.target += "?" + kept;
  return out;
}

std::string owner_session_cookie(std::string_view session) {
  // The session text goes in as it is, so it must hold no character that ends a cookie value, such
  // as ";".
  return fmt::format("{}={}; Path=/qb/; Secure; HttpOnly; SameSite=Strict", kOwnerCookie, session);
}

}  // namespace qb::server::preview
