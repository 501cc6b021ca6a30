/*
 * Runs the device pairing exchange over HTTP and manages the owner cookie that goes with it. A
 * browser starts a session, then polls its status with the returned sid until it reads verified,
 * and that answer carries the API token together with two Set-Cookie headers. A client that
 * already holds the token uses the complete route and gets only the cookies. Both routes pick the
 * cookie through cookie_for, and has_owner_session later checks what the browser sends back
 * against the owner session store.
 */
#include "server/web_server/pair.h"

#include <algorithm>
#include <charconv>

#include "core/auth/pair/owner_sessions.h"
#include "core/auth/pair/pairing.h"
#include "core/json/json.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "core/util/constant_time.h"
#include "server/web_server/auth.h"
#include "server/web_server/origin.h"

namespace qb::server::web_server {

bool is_direct_local_request(const Request& request) {
  return auth::is_local_request(request);
}

// Header names are matched without regard to case, cookie names exactly. A cookie that is present
// but empty gives an empty string, not nullopt, so callers must test for both.
std::optional<std::string> request_cookie(const Request& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (text::ascii_lower(header.name) != "cookie") continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      std::string_view pair = text::trim_ascii(rest.substr(0, end));
      // Without a further ";" the rest becomes empty, which ends the loop after this last piece.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || text::trim_ascii(pair.substr(0, eq)) != name) continue;
      // Only the first "=" separates, so "a=b=c" gives the value "b=c" for "a".
      return std::string(text::trim_ascii(pair.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace qb::server::web_server

namespace qb::server::web_server::pair {

namespace {

constexpr std::string_view kCookieAttributes = "; Secure; HttpOnly; SameSite=Strict";

// These answers can carry a pairing code or the API token, so no cache may keep them.
Response no_store_json(unsigned status, const json::Json& body) {
  Response response = json_response(status, json::to_compact(body));
  response.headers.push_back({"Cache-Control", "no-store"});
  return response;
}

void add_cookies(Response& response, const std::optional<std::string>& value) {
  for (auto& cookie : owner_cookie_headers(value)) {
    response.headers.push_back({"Set-Cookie", std::move(cookie)});
  }
}

// The cookie for a device: cleared for a direct local request (revoking the session it carried),
// else an owner session from `issue`. None when no session can be issued.
template <class Issue>
std::optional<std::optional<std::string>> cookie_for(const Request& request, Issue issue) {
  if (is_direct_local_request(request)) {
    if (auto held = owner_cookie_value(request))
      (void)qb::auth::pair::owner_sessions().revoke(*held);
    // An engaged result holding an empty optional means "clear the cookie"; a plain nullopt here
    // would make the handlers answer 500.
    return std::optional<std::string>{};
  }
  auto value = issue();
  if (!value) return std::nullopt;
  return std::optional<std::string>{std::move(*value)};
}

}  // namespace

std::array<std::string, 2> owner_cookie_headers(const std::optional<std::string>& value) {
  const std::string name(kOwnerCookie);
  std::array<std::string, 2> out;
  // Browsers tell cookies apart by path as well as name, so writing the one at /qb/ would leave a
  // cookie at / in place and both would be sent.
  out[0] = name + "=; Path=/; Max-Age=0" + std::string(kCookieAttributes);
  out[1] = value ? name + "=" + *value + "; Path=/qb/" + std::string(kCookieAttributes)
                 : name + "=; Path=/qb/; Max-Age=0" + std::string(kCookieAttributes);
  return out;
}

std::optional<std::string> owner_cookie_value(const Request& request) {
  return request_cookie(request, kOwnerCookie);
}

// The value left by a cleared cookie is empty and is refused without asking the store.
bool has_owner_session(const Request& request) {
  const auto value = owner_cookie_value(request);
  return value && !value->empty() && qb::auth::pair::owner_sessions().valid(*value);
}

// The origin is checked before start_session, so a refused page creates no pending session.
boost::asio::awaitable<Response> handle_start(const WebServerState& state, Request& request) {
  if (!request_origin_allowed(state, request.headers)) co_return empty_response(403);
  co_return start_answer(qb::auth::pair::start_session());
}

Response start_answer(const std::optional<qb::auth::pair::StartedSession>& started) {
  if (!started) {
    json::Json body = json::Json::object();
    body["error"] = "Too many pending pairing requests. Try again shortly.";
    Response response = no_store_json(429, body);
    response.headers.push_back({"Retry-After", "60"});
    return response;
  }
  json::Json body = json::Json::object();
  body["code"] = started->code;
  body["sid"] = started->session_id;
  return no_store_json(200, body);
}

boost::asio::awaitable<Response> handle_status(const WebServerState& state, Request& request) {
  const auto sid = request.query_param("sid");
  if (!sid) co_return text_response(400, "Failed to deserialize query string: missing field `sid`");
  if (!request_origin_allowed(state, request.headers)) co_return empty_response(403);
  json::Json body = json::Json::object();
  switch (qb::auth::pair::session_status(*sid)) {
    case qb::auth::pair::PairingStatus::Pending:
      body["status"] = "pending";
      co_return no_store_json(200, body);
    case qb::auth::pair::PairingStatus::Expired:
      body["status"] = "expired";
      co_return no_store_json(200, body);
    case qb::auth::pair::PairingStatus::Verified:
      break;
  }
  // Checked before cookie_for, so no owner session is issued or revoked for an answer that cannot
  // carry a token.
  if (request.auth.api_token.empty()) co_return empty_response(500);
  // Issuing by sid ties the owner session to the pairing, so repeated polls do not pile up new
  // ones.
  const auto cookie =
      cookie_for(request, [&] { return qb::auth::pair::owner_sessions().issue_for(*sid); });
  if (!cookie) co_return empty_response(500);
  body["status"] = "verified";
  body["token"] = request.auth.api_token;
  Response response = no_store_json(200, body);
  add_cookies(response, *cookie);
  co_return response;
}

boost::asio::awaitable<Response> handle_complete(const WebServerState& state, Request& request) {
  (void)state;
  // Starts out as the refusal; success only changes the status to 204 and adds cookies, so both
  // keep the no-store header.
  Response response = empty_response(401);
  response.headers.push_back({"Cache-Control", "no-store"});
  // The token guard has compared the presented token already; only a bearer header counts here.
  const auto bearer = web_server::auth::bearer_token(request.headers);
  // The comparison takes the same time wherever the first difference lies, so timing does not tell
  // how much of a guess was right.
  if (!bearer || !util::constant_time_eq(request.auth.api_token, *bearer)) {
    co_return response;
  }
  const auto cookie = cookie_for(request, [] { return qb::auth::pair::owner_sessions().issue(); });
  if (!cookie) co_return empty_response(500);
  response.status = 204;
  add_cookies(response, *cookie);
  co_return response;
}

}  // namespace qb::server::web_server::pair
