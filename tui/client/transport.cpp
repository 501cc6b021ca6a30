/*
 * Decides which server and token the client uses, and builds the URLs, authorization values and
 * error texts that go with them. At startup resolve_startup_connection picks and reads the auth
 * file, lets resolve_connection choose between it and the arguments, and stores the outcome in a
 * shared ConnectionState. Later reload_auth may replace the token there while other callers take
 * snapshots, so both go through the lock. A snapshot and a SocketEndpoint together give
 * websocket_url and bearer_value what they need for one connection attempt.
 */
#include "tui/client/transport.h"

#include <mutex>
#include <system_error>

#include "core/fs/read.h"
#include "core/http/form.h"
#include "core/http/url.h"
#include "core/json/record.h"
#include "core/platform/error.h"
#include "core/text/unicode.h"

namespace qb::tui::client {

// Encode and Decode use only cause, while Http uses only status and body, with the body printed as
// compact JSON.
std::string ApiError::message() const {
  switch (kind) {
    case Kind::Encode:
      return "failed to encode request body: " + cause;
    case Kind::Decode:
      return "failed to decode response body: " + cause;
    case Kind::Http:
      break;
  }
  return "server returned HTTP " + std::to_string(status) + ": " + json::to_compact(body);
}

// The role of subject depends on the kind: the whole text for Message, a path for the two auth
// kinds, the target for Reach, and the activity that follows "while" for Io.
std::string TransportError::message() const {
  switch (kind) {
    case Kind::Message:
      return subject;
    case Kind::AuthRequired:
      return "auth is required; pass --token or start Quillbay so auth.json exists at " + subject;
    case Kind::AuthRead:
      return "failed to read auth file " + subject + ": " + cause;
    case Kind::Reach:
      return "failed to reach " + subject + ": " + cause;
    case Kind::Io:
      return "I/O error while " + subject + ": " + cause;
    case Kind::Client:
      break;
  }
  // Without an api error the text is just the prefix, so a null pointer is not dereferenced.
  return "client error: " + (api ? api->message() : std::string());
}

std::string auth_resolve_message(AuthResolveError error, std::string_view base_url) {
  switch (error) {
    case AuthResolveError::RefuseLocalAuth:
      return "refusing to reuse local auth for " + std::string(base_url) +
             "; pass --token explicitly";
    case AuthResolveError::InvalidBaseUrl:
      return "invalid base url: " + std::string(base_url);
    case AuthResolveError::AuthRequired:
      break;
  }
  return "auth is required";
}

// The first value present wins, even if it is an empty string. With data_dir "/d" and a home set,
// the result is "/d/auth.json" and home is ignored. With none of the three the path is relative to
// the working directory.
std::filesystem::path resolve_auth_file(const std::optional<std::string>& auth_file,
                                        const std::optional<std::string>& data_dir,
                                        const std::optional<std::string>& home) {
  if (auth_file) return *auth_file;
  if (data_dir) return std::filesystem::path(*data_dir) / "auth.json";
  if (home) return std::filesystem::path(*home) / ".quillbay" / "auth.json";
  return std::filesystem::path(".quillbay") / "auth.json";
}

std::expected<AuthFile, std::string> parse_auth_file(std::string_view text) {
  auto parsed = json::read_record<AuthFile>(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  // Trimmed here so that reload_auth compares clean values and a trailing newline does not look
  // like a new token. A token of whitespace alone becomes an empty string, not an absent one.
  parsed->token = std::string(text::trim_unicode_whitespace(parsed->token));
  return std::move(*parsed);
}

namespace {

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

// An explicit token wins outright: the auth file is then not consulted and any base URL is
// accepted. Otherwise the file's token is used, subject to the check below, and only without
// either does auth_required matter.
std::expected<ConnectionInfo, AuthResolveError> resolve_connection(
    const std::optional<std::string>& base_url, const std::optional<std::string>& token,
    const std::optional<AuthFile>& auth, bool auth_required) {
  if (token) {
    return ConnectionInfo{without_trailing_slashes(base_url ? *base_url : kDefaultBaseUrl),
                          std::string(text::trim_unicode_whitespace(*token)),
                          std::string(kTokenFromArgs)};
  }
  if (auth) {
    if (!base_url) {
      return ConnectionInfo{"http://127.0.0.1:" + std::to_string(auth->port) + "/qb", auth->token,
                            std::string(kTokenFromAuthFile)};
    }
    auto parts = http::parse_url(*base_url);
    if (!parts) return std::unexpected(AuthResolveError::InvalidBaseUrl);
    // Only the plain-http loopback server at the file's own port may see the file's token.
    const bool local = parts->scheme == "http" && parts->host == "127.0.0.1" &&
                       parts->port.value_or(80) == auth->port;
    if (!local) return std::unexpected(AuthResolveError::RefuseLocalAuth);
    return ConnectionInfo{without_trailing_slashes(*base_url), auth->token,
                          std::string(kTokenFromAuthFile)};
  }
  if (auth_required) return std::unexpected(AuthResolveError::AuthRequired);
  return ConnectionInfo{without_trailing_slashes(base_url ? *base_url : kDefaultBaseUrl),
                        std::nullopt, "none"};
}

// Copies both values under one lock, so the URL and token belong to the same moment and stay valid
// after a later reload.
ConnectionSnapshot ConnectionState::snapshot() const {
  util::ReaderLock lock(mu_);
  return {base_url_, token_};
}

// Returns true only when the token really changed. A missing path, a failed read or a failed parse
// keeps the current token. Just the token is replaced; base_url_ is left alone even if the file
// names another port.
bool ConnectionState::reload_auth() {
  if (!auth_file_) return false;
  auto text = fs::read_file(*auth_file_);
  if (!text) return false;
  auto auth = parse_auth_file(*text);
  if (!auth) return false;
  // Taken after the file has been read and parsed, so snapshots are not held up by disk access.
  util::WriterLock lock(mu_);
  if (token_ && *token_ == auth->token) return false;
  token_ = std::move(auth->token);
  return true;
}

std::expected<std::shared_ptr<ConnectionState>, TransportError> resolve_startup_connection(
    const StartupInputs& inputs) {
  const std::filesystem::path path =
      inputs.auth_file ? std::filesystem::path(*inputs.auth_file)
                       : resolve_auth_file(inputs.env_auth_file, inputs.data_dir, inputs.home);
  std::optional<AuthFile> auth;
  // A token given makes the file irrelevant: it is not read, so a broken one cannot block.
  std::error_code ec;
  // The order of the tests matters, since status() fills ec before it is checked. A file that is
  // not found, or whose status fails, leaves auth empty; one that exists but cannot be read or
  // parsed is an error.
  if (!inputs.token &&
      std::filesystem::status(path, ec).type() != std::filesystem::file_type::not_found && !ec) {
    auto text = fs::read_file(path);
    if (!text) {
      return std::unexpected(
          TransportError::auth_read(path.string(), platform::os_error_text(text.error().cause)));
    }
    auto parsed = parse_auth_file(*text);
    if (!parsed) return std::unexpected(TransportError::client(ApiError::decode(parsed.error())));
    auth = std::move(*parsed);
  }
  auto info = resolve_connection(inputs.base_url, inputs.token, auth, true);
  if (!info) {
    // Handled apart from the other errors because its message names the path that was looked at.
    if (info.error() == AuthResolveError::AuthRequired) {
      return std::unexpected(TransportError::auth_required(path.string()));
    }
    return std::unexpected(TransportError::message_only(
        auth_resolve_message(info.error(), inputs.base_url.value_or(""))));
  }
  // The path is kept only when the token came from the file. With a token from the arguments,
  // reload_auth finds no path and leaves that token in place.
  std::optional<std::filesystem::path> kept;
  if (info->token_source == kTokenFromAuthFile) kept = path;
  return std::make_shared<ConnectionState>(std::move(info->base_url), std::move(info->token),
                                           std::move(kept));
}

// Entries without a value are skipped, so '?' goes to the first one kept: "/p" with a unset, b "1"
// and c "2" gives "/p?b=1&c=2". An empty string is still a value and gives "name=".
std::string path_with_query(
    std::string_view path,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& query) {
  std::string out(path);
  bool first = true;
  for (const auto& [name, value] : query) {
    if (!value) continue;
    out += first ? '?' : '&';
    first = false;
    out += http::percent_encode(name);
    out += '=';
    out += http::percent_encode(*value);
  }
  return out;
}

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return without_trailing_slashes(base_url) + "/" + std::string(path);
}

std::optional<std::string> bearer_value(const ConnectionSnapshot& snapshot, bool auth) {
  if (!auth || !snapshot.token) return std::nullopt;
  return "Bearer " + std::string(text::trim_unicode_whitespace(*snapshot.token));
}

std::string websocket_url(const ConnectionSnapshot& snapshot, const SocketEndpoint& endpoint) {
  std::string joined = join_url(snapshot.base_url, endpoint.path);
  if (joined.starts_with("https://")) return "wss://" + joined.substr(8);
  if (joined.starts_with("http://")) return "ws://" + joined.substr(7);
  return joined;
}

// The kind is percent-encoded as a query value, so "tui" gives "/ws/chat?channel=tui". The flag is
// needs_token, which makes open_socket ask for a bearer value.
SocketEndpoint chat_endpoint(std::string_view channel_kind) {
  return {path_with_query("/ws/chat", {{"channel", std::string(channel_kind)}}), true};
}
SocketEndpoint channels_endpoint() {
  return {"/ws/channels", true};
}
SocketEndpoint tunnels_endpoint() {
  return {"/ws/tunnels", true};
}
SocketEndpoint agents_endpoint() {
  return {"/ws/agents/runtime", true};
}
SocketEndpoint sessions_endpoint() {
  return {"/ws/sessions", true};
}

}  // namespace qb::tui::client
