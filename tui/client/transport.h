#pragma once

// Where the dashboard's local server is and which token it sends: the connection from the
// command line, the environment and auth.json (a token from auth.json goes only to the loopback
// port it belongs to), the shared connection state that every request and socket attempt copies,
// the errors of the connection layer, and the addresses of routes and websockets.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "core/util/mutex.h"
#include "tui/client/records.h"

namespace qb::tui::client {

// ---- errors ----

// The error of one typed call.
struct ApiError {
  enum class Kind : std::uint8_t { Encode, Decode, Http };
  Kind kind = Kind::Decode;
  std::string cause;         // Encode, Decode: the JSON writer's or reader's reason
  std::uint16_t status = 0;  // Http
  Json body;                 // Http: the answer's body

  static ApiError encode(std::string cause) { return {Kind::Encode, std::move(cause), 0, {}}; }
  static ApiError decode(std::string cause) { return {Kind::Decode, std::move(cause), 0, {}}; }
  static ApiError http(std::uint16_t status, Json body) {
    return {Kind::Http, {}, status, std::move(body)};
  }
  // "failed to encode request body: ...", "failed to decode response body: ...",
  // "server returned HTTP 404: null".
  std::string message() const;
  std::string chained() const { return message(); }
};

// The error of the connection layer; its message is what the dashboard prints and shows.
struct TransportError {
  enum class Kind : std::uint8_t { Message, AuthRequired, AuthRead, Reach, Io, Client };
  Kind kind = Kind::Message;
  std::string subject;  // the text, path, URL or action
  std::string cause;    // the I/O or HTTP client error
  std::optional<ApiError> api;

  static TransportError message_only(std::string text) {
    return {Kind::Message, std::move(text), {}, {}};
  }
  static TransportError auth_required(std::string path) {
    return {Kind::AuthRequired, std::move(path), {}, {}};
  }
  static TransportError auth_read(std::string path, std::string cause) {
    return {Kind::AuthRead, std::move(path), std::move(cause), {}};
  }
  static TransportError reach(std::string url, std::string cause) {
    return {Kind::Reach, std::move(url), std::move(cause), {}};
  }
  static TransportError io(std::string action, std::string cause) {
    return {Kind::Io, std::move(action), std::move(cause), {}};
  }
  static TransportError client(ApiError error) { return {Kind::Client, {}, {}, std::move(error)}; }
  std::string message() const;
  std::string chained() const { return message(); }
};

enum class AuthResolveError : std::uint8_t { RefuseLocalAuth, InvalidBaseUrl, AuthRequired };
// The message of a resolution failure; `base_url` is the given base URL.
std::string auth_resolve_message(AuthResolveError error, std::string_view base_url);

// ---- resolution ----

inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:12358/qb";
inline constexpr std::string_view kTokenFromArgs = "args";
inline constexpr std::string_view kTokenFromAuthFile = "auth-file";

struct ConnectionInfo {
  std::string base_url{};
  std::optional<std::string> token{};
  std::string token_source{};  // "args" or "auth-file"
};

// auth.json's location: `auth_file` as given, else in `data_dir`, else in `home`/.quillbay, else
// in .quillbay under the current folder. Touches no file.
std::filesystem::path resolve_auth_file(const std::optional<std::string>& auth_file,
                                        const std::optional<std::string>& data_dir,
                                        const std::optional<std::string>& home);

// Reads auth.json's port and token (other keys skipped); the reader's reason on failure.
std::expected<AuthFile, std::string> parse_auth_file(std::string_view text);

// Decides the base URL and token. A token given wins (trimmed of white space); without one, the
// file's token is used only for no base URL or for http://127.0.0.1 at the file's port.
std::expected<ConnectionInfo, AuthResolveError> resolve_connection(
    const std::optional<std::string>& base_url, const std::optional<std::string>& token,
    const std::optional<AuthFile>& auth, bool auth_required);

// A copy of the connection for one request or one socket attempt.
struct ConnectionSnapshot {
  std::string base_url;
  std::optional<std::string> token;
};

// The connection shared by the client's copies. Only reload_auth writes it.
class ConnectionState {
 public:
  ConnectionState(std::string base_url, std::optional<std::string> token,
                  std::optional<std::filesystem::path> auth_file)
      : auth_file_(std::move(auth_file)),
        base_url_(std::move(base_url)),
        token_(std::move(token)) {}

  ConnectionSnapshot snapshot() const EXCLUDES(mu_);
  // Re-reads auth.json (when the token came from it) and stores its token when it differs;
  // true only when the stored token was replaced. Read and parse failures answer false.
  bool reload_auth() EXCLUDES(mu_);
  const std::optional<std::filesystem::path>& auth_file() const { return auth_file_; }

 private:
  const std::optional<std::filesystem::path> auth_file_;
  mutable util::SharedMutex mu_;
  std::string base_url_ GUARDED_BY(mu_);
  std::optional<std::string> token_ GUARDED_BY(mu_);
};

// The connection of a start: base URL, token and the auth file from the options and the
// environment (already merged by the caller), or the error to print.
struct StartupInputs {
  std::optional<std::string> base_url{};
  std::optional<std::string> token{};
  std::optional<std::string> auth_file{};  // --auth-file
  std::optional<std::string> env_auth_file{};
  std::optional<std::string> data_dir{};
  std::optional<std::string> home{};
};
std::expected<std::shared_ptr<ConnectionState>, TransportError> resolve_startup_connection(
    const StartupInputs& inputs);

// ---- addresses ----

// `path`, then "?" or "&" and name=value for each pair that has a value, both percent-encoded
// (RFC 3986, http::percent_encode).
std::string path_with_query(
    std::string_view path,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& query);

// Base without its trailing "/"s, one "/", path without its leading "/"s.
std::string join_url(std::string_view base_url, std::string_view path);

// "Bearer " and the token trimmed of white space, when auth is asked for and a token is known.
std::optional<std::string> bearer_value(const ConnectionSnapshot& snapshot, bool auth);

// Where a websocket task connects. The token travels in the Authorization header of the
// handshake, never in the URL.
struct SocketEndpoint {
  std::string path;  // relative to the base URL; may hold a query
  bool needs_token = true;
};

// The joined URL with http(s) turned into ws(s); other schemes are left as they are.
std::string websocket_url(const ConnectionSnapshot& snapshot, const SocketEndpoint& endpoint);

SocketEndpoint chat_endpoint(std::string_view channel_kind);
SocketEndpoint channels_endpoint();
SocketEndpoint tunnels_endpoint();
SocketEndpoint agents_endpoint();
SocketEndpoint sessions_endpoint();

}  // namespace qb::tui::client
