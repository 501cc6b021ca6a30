#pragma once

// Signing in to Google: the authorization-code flow of an installed application with PKCE
// (S256) and a loopback redirect. The consent page opens in the user's browser; a one-off
// listener on 127.0.0.1 takes the browser's redirect to /oauth2callback; the code is exchanged
// at the token endpoint and the tokens are stored in the credentials file.
//
// The listener answers one connection at a time. A connection that sends nothing (browsers open
// such connections ahead of need) is closed and the wait goes on; every read has its own
// time-out and the whole wait for the callback its deadline. The state value is checked before
// anything else of the callback is believed, so a callback that does not belong to this
// sign-in cannot report an error for it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/http/client.h"
#include "core/process/env/browser.h"
#include "core/profiles/google_oauth/credentials.h"

namespace qb::profiles::google_oauth {

inline constexpr std::string_view kAuthorizationEndpoint =
    "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kScopes =
    "https://www.googleapis.com/auth/cloud-platform "
    "https://www.googleapis.com/auth/userinfo.email "
    "https://www.googleapis.com/auth/userinfo.profile";
inline constexpr std::string_view kCallbackPath = "/oauth2callback";
inline constexpr std::size_t kCallbackReadLimit = 8192;
inline constexpr std::string_view kExchangeLabel = "Google OAuth authorization code exchange";

// The PKCE pair of one sign-in: a verifier of 43 characters (32 secure random bytes as base64url
// without padding) and its S256 challenge.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
std::expected<Pkce, GoogleOAuthError> make_pkce();
// base64url (no padding) of the SHA-256 of the verifier.
std::string pkce_challenge(std::string_view verifier);

// The consent page URL: client_id, redirect_uri, response_type=code, scope, access_type=offline,
// prompt=consent, state, code_challenge and code_challenge_method=S256, form-encoded.
std::string authorize_url(const GoogleOAuthClient& client, std::string_view redirect_uri,
                          std::string_view state, std::string_view code_challenge,
                          std::string_view endpoint = kAuthorizationEndpoint);

// "http://127.0.0.1:<port>/oauth2callback".
std::string redirect_uri(std::uint16_t port);

// One whole HTTP/1.1 answer of the listener: a small HTML page holding `message`.
std::string callback_page(std::uint16_t status, std::string_view reason, std::string_view message);

// What the listener does with what one connection sent.
struct CallbackVerdict {
  enum class Action {
    Ignore,    // nothing to read: close and wait for the next connection
    Continue,  // answer with the page and wait for the next connection
    Fail,      // answer with the page (when there is one) and end the sign-in with `failure`
    Succeed,   // answer with the page and take `code`
  };
  struct Page {
    std::uint16_t status;
    std::string_view reason;
    std::string_view message;
  };
  Action action = Action::Ignore;
  std::optional<Page> page{};
  GoogleOAuthError failure{};
  std::string code{};
};

// Judges the bytes of one read of a connection against the state of this sign-in.
CallbackVerdict judge_callback(std::string_view bytes, std::string_view expected_state);

// Writes one callback page and shuts down the sending side.
boost::asio::awaitable<std::expected<void, std::error_code>> write_response(
    boost::asio::ip::tcp::socket& socket, std::uint16_t status, std::string_view reason,
    std::string_view message);

// Serves the listener until the callback with the right state arrives; the code, or why the
// sign-in ends. Each connection gets `read_timeout` to send its request and to take the answer.
boost::asio::awaitable<std::expected<std::string, GoogleOAuthError>> serve_callback(
    boost::asio::ip::tcp::acceptor& listener, std::string expected_state,
    std::chrono::milliseconds read_timeout = std::chrono::seconds(10));

// The code exchange at the token endpoint, with the PKCE verifier.
boost::asio::awaitable<std::expected<TokenResponse, GoogleOAuthError>> exchange_code(
    const http::Client& http_client, const GoogleOAuthClient& client, std::string code,
    std::string redirect_uri, std::string code_verifier,
    std::string token_endpoint = std::string(kTokenEndpoint));

// The browser opener's failure in the sign-in's words.
GoogleOAuthError browser_error(const process::env::browser::OpenFailure& failure);

struct LoginOptions {
  std::string authorization_endpoint = std::string(kAuthorizationEndpoint);
  std::string token_endpoint = std::string(kTokenEndpoint);
  // From opening the browser's page to the callback.
  std::chrono::milliseconds callback_timeout = std::chrono::seconds(300);
  // For one connection to send its request and take the answer.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
  process::env::browser::UrlOpener open_url = process::env::browser::open_url;
  // Used for the code exchange; a client with default options when none.
  std::optional<http::Client> http_client{};
};

// The whole sign-in; on success the credentials file holds the new tokens.
boost::asio::awaitable<std::expected<void, GoogleOAuthError>> login(LoginOptions options = {});

}  // namespace qb::profiles::google_oauth
