#include "core/profiles/google_oauth/credentials.h"

#include <cstdlib>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/config/lock.h"
#include "core/config/paths.h"
#include "core/fs/atomic.h"
#include "core/fs/private_dir.h"
#include "core/fs/read.h"
#include "core/http/url.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/platform/files.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"

namespace gauth = qb::profiles::google_oauth;

template <>
struct qb::json::Describe<gauth::GoogleOAuthCredentials> {
  using C = gauth::GoogleOAuthCredentials;
  static constexpr std::string_view name = "GoogleOAuthCredentials";
  static constexpr auto fields = std::tuple{
      optional_field("client_id", &C::client_id).may_end_array(),
      optional_field("client_secret", &C::client_secret).may_end_array(),
      optional_field("access_token", &C::access_token).may_end_array(),
      optional_field("refresh_token", &C::refresh_token).may_end_array(),
      optional_field("token_type", &C::token_type).may_end_array(),
      optional_field("scope", &C::scope).may_end_array(),
      optional_field("expiry_date", &C::expiry_date).may_end_array(),
  };
};

template <>
struct qb::json::Describe<gauth::TokenResponse> {
  using C = gauth::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields = std::tuple{
      field("access_token", &C::access_token),
      optional_field("expires_in", &C::expires_in).may_end_array(),
      optional_field("token_type", &C::token_type).may_end_array(),
      optional_field("scope", &C::scope).may_end_array(),
      optional_field("refresh_token", &C::refresh_token).may_end_array(),
  };
};

template <>
struct qb::json::Describe<gauth::GoogleOAuthStatus> {
  using C = gauth::GoogleOAuthStatus;
  static constexpr std::string_view name = "GoogleOAuthStatus";
  static constexpr auto fields = std::tuple{
      field("signedIn", &C::signed_in),
      field("path", &C::path),
      optional_field("expiresAt", &C::expires_at),
  };
};

namespace qb::profiles::google_oauth {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

std::uint64_t expiry_after(std::uint64_t now_ms, std::uint64_t expires_in_s) {
  const std::uint64_t ms = expires_in_s > kMax / 1000 ? kMax : expires_in_s * 1000;
  return saturating_add(now_ms, ms);
}

// A non-blank value trimmed of Unicode white space.
std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto t = text::trim_unicode_whitespace(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

// A reader's message without the text of a wrongly typed string value, which may be a token
// in the wrong place.
std::string without_string_values(std::string message) {
  static constexpr std::string_view kMark = "string \"";
  std::size_t at = 0;
  while ((at = message.find(kMark, at)) != std::string::npos) {
    std::size_t end = at + kMark.size();
    while (end < message.size() && message[end] != '"') end += message[end] == '\\' ? 2 : 1;
    message.replace(at, std::min(end + 1, message.size()) - at, "a string");
    at += 8;
  }
  return message;
}

// What a refused token request shows of the endpoint's answer: the OAuth error code and
// description of a JSON body, nothing of any other body.
std::string error_summary(std::string_view body) {
  auto doc = json::Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  const auto* code = json::find_member(doc, "error");
  if (code == nullptr || !code->is_string()) return {};
  std::string out = code->get<std::string>();
  const auto* description = json::find_member(doc, "error_description");
  if (description != nullptr && description->is_string()) {
    out += " (" + description->get<std::string>() + ")";
  }
  return text::to_utf8_lossy(out);
}

bool is_own_credentials_file(const std::filesystem::path& path) {
  const auto own = credentials_path();
  if (path.lexically_normal() == own.lexically_normal()) return true;
  std::error_code ec;
  return std::filesystem::equivalent(path, own, ec);
}

std::string display(const std::filesystem::path& path) {
  return text::path_display(path);
}

}  // namespace

std::string GoogleOAuthError::chained() const {
  return cause ? text + ": " + *cause : text;
}

std::optional<std::string> GoogleOAuthCredentials::usable_access_token(std::uint64_t now_ms) const {
  auto token = trimmed(access_token);
  if (!token) return std::nullopt;
  if (expiry_date && *expiry_date <= saturating_add(now_ms, kExpiryMarginMs)) return std::nullopt;
  return token;
}

GoogleOAuthCredentials GoogleOAuthCredentials::from_token_response(
    const TokenResponse& answer, const std::optional<GoogleOAuthClient>& client) {
  GoogleOAuthCredentials out;
  if (client) {
    out.client_id = client->client_id;
    out.client_secret = client->client_secret;
  }
  out.access_token = answer.access_token;
  out.refresh_token = answer.refresh_token;
  out.token_type = answer.token_type;
  out.scope = answer.scope;
  if (answer.expires_in) out.expiry_date = expiry_after(now_millis(), *answer.expires_in);
  return out;
}

std::expected<void, GoogleOAuthError> GoogleOAuthCredentials::to_pretty_json(
    const std::filesystem::path& path, const GoogleOAuthCredentials& record) {
  auto written = fs::write_atomic(path, credentials_text(record), 0600);
  if (!written) return std::unexpected(GoogleOAuthError{written.error().chained()});
  return {};
}

std::expected<GoogleOAuthCredentials, json::ReadError> parse_credentials(std::string_view text) {
  return json::read_record<GoogleOAuthCredentials>(text);
}

std::string credentials_text(const GoogleOAuthCredentials& record) {
  return json::to_pretty(json::to_json(record));
}

std::expected<TokenResponse, json::ReadError> parse_token_response(std::string_view text) {
  return json::read_record<TokenResponse>(text);
}

std::string status_json(const GoogleOAuthStatus& status) {
  return json::to_compact(json::to_json(status));
}

std::expected<GoogleOAuthClient, GoogleOAuthError> client_config(
    const GoogleOAuthCredentials* stored) {
  auto pick = [&](std::string_view var, const std::optional<std::string>& field) {
    auto value = env_text(var);
    if (!value && stored != nullptr) value = field;
    return trimmed(value);
  };
  auto id = pick(kClientIdVar, stored ? stored->client_id : std::nullopt);
  auto secret = pick(kClientSecretVar, stored ? stored->client_secret : std::nullopt);
  if (!id || !secret) {
    return std::unexpected(GoogleOAuthError{
        "Google OAuth client is not configured; set QUILLBAY_GOOGLE_OAUTH_CLIENT_ID and "
        "QUILLBAY_GOOGLE_OAUTH_CLIENT_SECRET"});
  }
  return GoogleOAuthClient{std::move(*id), std::move(*secret)};
}

std::filesystem::path credentials_path() {
  return config::data_dir() / "google-oauth" / "gemini.json";
}

std::optional<std::filesystem::path> gemini_cli_credentials_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / ".gemini" / "oauth_creds.json";
}

std::optional<std::filesystem::path> application_credentials_path() {
  auto value = trimmed(env_text(kApplicationCredentialsVar));
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

std::expected<GoogleOAuthCredentials, GoogleOAuthError> read_credentials(
    const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) {
    return std::unexpected(GoogleOAuthError{"failed to read OAuth credentials at " + display(path),
                                            bytes.error().cause.message()});
  }
  auto record = parse_credentials(*bytes);
  if (!record) {
    return std::unexpected(GoogleOAuthError{"failed to parse OAuth credentials at " + display(path),
                                            without_string_values(record.error().text)});
  }
  return std::move(*record);
}

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

boost::asio::awaitable<std::expected<TokenResponse, GoogleOAuthError>> request_token(
    const http::Client& client, std::string endpoint, http::FormPairs pairs, std::string label,
    std::string send_failure, std::vector<std::string> secrets) {
  http::Request request{.method = http::Method::Post,
                        .url = std::move(endpoint),
                        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                        .body = http::form_encode(pairs)};
  auto stream = co_await client.open(std::move(request));
  if (!stream) {
    co_return std::unexpected(GoogleOAuthError{
        std::move(send_failure), http::detail::scrub(stream.error().chained(), secrets)});
  }
  const int status = stream->status();
  auto body = co_await stream->read_all();
  if (status < 200 || status > 299) {
    auto reason = http::reason_phrase(status).value_or("<unknown status code>");
    std::string message =
        label + " failed with " + std::to_string(status) + " " + std::string(reason);
    const auto summary = body ? error_summary(*body) : std::string{};
    if (!summary.empty()) message += ": " + summary;
    co_return std::unexpected(GoogleOAuthError{http::detail::scrub(message, secrets)});
  }
  if (!body) {
    co_return std::unexpected(
        GoogleOAuthError{"failed to read " + label + " response",
                         http::detail::scrub(body.error().chained(), secrets)});
  }
  auto answer = parse_token_response(*body);
  if (!answer) {
    co_return std::unexpected(GoogleOAuthError{label + " returned invalid JSON",
                                               without_string_values(answer.error().text)});
  }
  co_return std::move(*answer);
}

namespace {

struct LockedRead {
  platform::FileLock lock;
  std::expected<GoogleOAuthCredentials, GoogleOAuthError> credentials;
};

// Takes the lock of the program's own file (when `path` is that file) and reads the file.
LockedRead lock_and_read(const std::filesystem::path& path, bool own) {
  LockedRead out{{}, std::unexpected(GoogleOAuthError{})};
  if (own) {
    (void)fs::create_private_dirs(path.parent_path());
    auto lock = config::lock_file_exclusive(config::lock_path(path));
    if (!lock) {
      out.credentials = std::unexpected(GoogleOAuthError{
          "failed to read OAuth credentials at " + display(path), lock.error().message()});
      return out;
    }
    out.lock = std::move(*lock);
  }
  out.credentials = read_credentials(path);
  return out;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, GoogleOAuthError>> refresh_access_token(
    const http::Client& client, std::filesystem::path path, std::string token_endpoint) {
  const bool own = is_own_credentials_file(path);
  // The lock, when taken, is held until the refreshed file is written.
  // Named lambdas: g++ 12 mishandles a capturing lambda built inside a co_await expression.
  auto take = [path, own] { return lock_and_read(path, own); };
  auto locked = co_await rt::spawn_blocking(std::move(take));
  if (!locked.credentials) co_return std::unexpected(std::move(locked.credentials.error()));
  auto& credentials = *locked.credentials;

  if (auto token = credentials.usable_access_token(now_millis())) co_return std::move(*token);
  auto refresh_token = trimmed(credentials.refresh_token);
  if (!refresh_token) {
    co_return std::unexpected(GoogleOAuthError{"OAuth credentials do not include a refresh token"});
  }
  auto oauth_client = client_config(&credentials);
  if (!oauth_client) co_return std::unexpected(std::move(oauth_client.error()));

  http::FormPairs pairs{{"client_id", oauth_client->client_id},
                        {"client_secret", oauth_client->client_secret},
                        {"refresh_token", *refresh_token},
                        {"grant_type", "refresh_token"}};
  std::vector<std::string> secrets{oauth_client->client_secret, *refresh_token,
                                   credentials.access_token.value_or("")};
  std::string label(kRefreshLabel);
  std::string send_failure = "failed to refresh Google OAuth token";
  auto answer =
      co_await request_token(client, std::move(token_endpoint), std::move(pairs), std::move(label),
                             std::move(send_failure), std::move(secrets));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  credentials.access_token = answer->access_token;
  if (answer->refresh_token) credentials.refresh_token = answer->refresh_token;
  if (answer->token_type) credentials.token_type = answer->token_type;
  if (answer->scope) credentials.scope = answer->scope;
  if (answer->expires_in) credentials.expiry_date = expiry_after(now_millis(), *answer->expires_in);

  if (own) {
    auto write = [path, credentials] {
      return GoogleOAuthCredentials::to_pretty_json(path, credentials);
    };
    auto written = co_await rt::spawn_blocking(std::move(write));
    if (!written) {
      co_return std::unexpected(GoogleOAuthError{
          "failed to update OAuth credentials at " + display(path), written.error().chained()});
    }
  }
  co_return std::move(answer->access_token);
}

boost::asio::awaitable<std::expected<std::string, GoogleOAuthError>> load_access_token(
    const http::Client& client, std::string token_endpoint) {
  const auto path = credentials_path();
  auto token = co_await refresh_access_token(client, path, std::move(token_endpoint));
  if (!token) {
    co_return std::unexpected(GoogleOAuthError{
        "Quillbay Google OAuth credentials at " + display(path), token.error().chained()});
  }
  co_return std::move(*token);
}

GoogleOAuthStatus status() {
  const auto path = credentials_path();
  GoogleOAuthStatus out{.signed_in = false, .path = display(path), .expires_at = std::nullopt};
  auto credentials = read_credentials(path);
  if (!credentials) return out;
  out.expires_at = credentials->expiry_date;
  if (trimmed(credentials->refresh_token)) {
    out.signed_in = true;
  } else {
    out.signed_in = credentials->usable_access_token(now_millis()).has_value();
  }
  return out;
}

}  // namespace qb::profiles::google_oauth
