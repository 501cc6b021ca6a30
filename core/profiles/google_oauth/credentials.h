#pragma once

// The stored side of the Google account connection: the OAuth client, the credentials file
// google-oauth/gemini.json of the data folder, the token endpoint's answers and the refresh of
// an access token that has expired.
//
// Secrets (client secret, access and refresh tokens, authorization codes) never reach a log line
// or an error text: a failed token request reports its HTTP status and the endpoint's own error
// code and description only, scrubbed of the secrets the request carried.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/errors/error.h"
#include "core/http/client.h"
#include "core/http/form.h"
#include "core/json/reader.h"

namespace qb::profiles::google_oauth {

inline constexpr std::string_view kClientIdVar = "QUILLBAY_GOOGLE_OAUTH_CLIENT_ID";
inline constexpr std::string_view kClientSecretVar = "QUILLBAY_GOOGLE_OAUTH_CLIENT_SECRET";
inline constexpr std::string_view kApplicationCredentialsVar = "GOOGLE_APPLICATION_CREDENTIALS";
inline constexpr std::string_view kTokenEndpoint = "https://oauth2.googleapis.com/token";
inline constexpr std::uint64_t kExpiryMarginMs = 60'000;
inline constexpr std::string_view kRefreshLabel = "Google OAuth token refresh";

// A failure of the sign-in or of the stored credentials: its message and, where a lower error
// caused it, that error's whole text.
struct GoogleOAuthError {
  std::string text;
  std::optional<std::string> cause{};

  const std::string& message() const { return text; }
  // The message, then ": " and the cause when there is one.
  std::string chained() const;
};
static_assert(errors::Error<GoogleOAuthError>);

// The OAuth client of a request: both texts non-empty and trimmed.
struct GoogleOAuthClient {
  std::string client_id;
  std::string client_secret;
};

// The token endpoint's JSON answer.
struct TokenResponse {
  std::string access_token{};
  std::optional<std::uint64_t> expires_in{};
  std::optional<std::string> token_type{};
  std::optional<std::string> scope{};
  std::optional<std::string> refresh_token{};

  bool operator==(const TokenResponse&) const = default;
};

// The content of a credentials file; every field optional.
struct GoogleOAuthCredentials {
  std::optional<std::string> client_id{};
  std::optional<std::string> client_secret{};
  std::optional<std::string> access_token{};
  std::optional<std::string> refresh_token{};
  std::optional<std::string> token_type{};
  std::optional<std::string> scope{};
  // Milliseconds since 1970 at which access_token expires.
  std::optional<std::uint64_t> expiry_date{};

  bool operator==(const GoogleOAuthCredentials&) const = default;

  // The trimmed access token when it is not blank and expires later than now_ms + 60 s (or
  // never).
  std::optional<std::string> usable_access_token(std::uint64_t now_ms) const;

  // A new record: the client's id and secret, the answer's tokens, and an expiry of
  // now_millis() + expires_in seconds when the answer has one.
  static GoogleOAuthCredentials from_token_response(const TokenResponse& answer,
                                                    const std::optional<GoogleOAuthClient>& client);

  // Writes the pretty form to `path` atomically, mode 0600, its missing folders made private.
  static std::expected<void, GoogleOAuthError> to_pretty_json(const std::filesystem::path& path,
                                                              const GoogleOAuthCredentials& record);
};

// What the desktop window shows of the sign-in.
struct GoogleOAuthStatus {
  bool signed_in = false;
  std::string path{};
  std::optional<std::uint64_t> expires_at{};

  bool operator==(const GoogleOAuthStatus&) const = default;
};

// The readers and writers of the records above.
std::expected<GoogleOAuthCredentials, json::ReadError> parse_credentials(std::string_view text);
std::string credentials_text(const GoogleOAuthCredentials& record);
std::expected<TokenResponse, json::ReadError> parse_token_response(std::string_view text);
// {"signedIn":...,"path":...,"expiresAt":...}, expiresAt left out when absent.
std::string status_json(const GoogleOAuthStatus& status);

// The client from QUILLBAY_GOOGLE_OAUTH_CLIENT_ID / _SECRET, each falling back to the stored
// field when its variable is unset (a set but blank variable hides the stored value).
std::expected<GoogleOAuthClient, GoogleOAuthError> client_config(
    const GoogleOAuthCredentials* stored = nullptr);

// <data folder>/google-oauth/gemini.json.
std::filesystem::path credentials_path();
// $HOME/.gemini/oauth_creds.json; none without HOME.
std::optional<std::filesystem::path> gemini_cli_credentials_path();
// GOOGLE_APPLICATION_CREDENTIALS trimmed; none when unset, not UTF-8 or blank.
std::optional<std::filesystem::path> application_credentials_path();

std::expected<GoogleOAuthCredentials, GoogleOAuthError> read_credentials(
    const std::filesystem::path& path);

// Milliseconds since 1970 by the system clock; 0 before it.
std::uint64_t now_millis();

// POSTs the pairs to the token endpoint as a form and reads the answer as a TokenResponse,
// `label` naming the operation in messages. `send_failure` is the message of a request that was
// not sent or got no answer. `secrets` are the values of the pairs that must not appear in a
// message.
boost::asio::awaitable<std::expected<TokenResponse, GoogleOAuthError>> request_token(
    const http::Client& client, std::string endpoint, http::FormPairs pairs, std::string label,
    std::string send_failure, std::vector<std::string> secrets);

// A usable access token of the credentials file at `path`: the stored one while it lasts, else
// a refreshed one. The program's own file is rewritten with the refreshed token; refreshes of it
// are serialised across threads and processes by its lock file, and each re-reads the file
// once it holds the lock, so a refresh that waited finds the token the first one stored.
boost::asio::awaitable<std::expected<std::string, GoogleOAuthError>> refresh_access_token(
    const http::Client& client, std::filesystem::path path,
    std::string token_endpoint = std::string(kTokenEndpoint));

// refresh_access_token on credentials_path(), a failure wrapped in
// "Quillbay Google OAuth credentials at <path>".
boost::asio::awaitable<std::expected<std::string, GoogleOAuthError>> load_access_token(
    const http::Client& client, std::string token_endpoint = std::string(kTokenEndpoint));

// The sign-in state of credentials_path(); blocking file reads, never fails.
GoogleOAuthStatus status();

}  // namespace qb::profiles::google_oauth
