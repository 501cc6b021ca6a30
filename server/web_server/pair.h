#pragma once

// Device pairing: a remote browser pairs with a six-digit code and receives the API token and the
// owner cookie.
//
// The owner cookie `qb_owner` carries an owner session (core/auth/pair/owner_sessions.h), a
// random value of its own that can be revoked, never a token: Path=/qb/; Secure; HttpOnly;
// SameSite=Strict, a session cookie. A direct local request gets the cookie cleared instead.
// Every answer that sets or clears it first clears a cookie of that name at Path=/.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/pair/pairing.h"
#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::web_server {

// A request that came straight from this machine: auth::is_local_request (a loopback peer, a
// Host naming the loopback, no proxy header).
bool is_direct_local_request(const Request& request);

// The value of the first cookie named `name` in the request's Cookie headers (pieces separated by
// ";", name and value by "=", white space around both trimmed), if any.
std::optional<std::string> request_cookie(const Request& request, std::string_view name);

}  // namespace qb::server::web_server

namespace qb::server::web_server::pair {

inline constexpr std::string_view kOwnerCookie = "qb_owner";

// POST /api/pair/start (public).
boost::asio::awaitable<web_server::Response> handle_start(const web_server::WebServerState& state,
                                                          web_server::Request& request);

// GET /api/pair/status (public).
boost::asio::awaitable<web_server::Response> handle_status(const web_server::WebServerState& state,
                                                           web_server::Request& request);

// POST /api/pair/complete.
boost::asio::awaitable<web_server::Response> handle_complete(
    const web_server::WebServerState& state, web_server::Request& request);

// The start answer for a started session, or the 429 when none could be started.
web_server::Response start_answer(const std::optional<::qb::auth::pair::StartedSession>& started);

// The two Set-Cookie values: the root-path clear, then the cookie with `value` (or its clear).
std::array<std::string, 2> owner_cookie_headers(const std::optional<std::string>& value);

// The value of the request's qb_owner cookie (the first one), if any.
std::optional<std::string> owner_cookie_value(const Request& request);

// Whether the request carries the cookie of a live owner session.
bool has_owner_session(const Request& request);

}  // namespace qb::server::web_server::pair
