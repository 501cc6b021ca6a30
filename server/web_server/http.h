#pragma once

// The request and answer records every handler of the local web server works on, independent of
// the HTTP library that carries them: the request with its path (the "/qb" prefix removed), query,
// path parameters, headers, body, peer address and token pair; the answer with status, headers and
// a whole or streamed body; and the websocket a websocket route runs on once it accepted the
// upgrade.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/http/headers.h"

namespace qb::server::web_server {

struct WebServerState;

enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Other };

// "GET" -> Method::Get; any other token -> Method::Other.
Method parse_method(std::string_view text);
std::string_view method_text(Method method);

// The token pair the server adds to every request: the API token and the MCP token.
struct AuthState {
  std::string api_token;
  std::string mcp_token;
};

struct Request {
  Method method = Method::Get;
  // The method token as the client sent it ("PROPFIND" where `method` is Method::Other).
  std::string method_token;
  // The request target exactly as the client sent it (prefix and query kept).
  std::string target;
  // The percent-decoded path with the "/qb" prefix removed ("/api/settings").
  std::string path;
  // The raw query (the text after '?', without it; empty when there is none).
  std::string query;
  // The path parameters of the matched pattern ({session_id} -> "session_id").
  std::map<std::string, std::string, std::less<>> params;
  http::Headers headers;
  std::string body;
  boost::asio::ip::address peer;
  AuthState auth;
  // The head asks for a websocket (GET, HTTP/1.1, "Connection: upgrade", "Upgrade: websocket").
  bool websocket_upgrade = false;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // The first query parameter of that name, decoded as http::form_decode reads it.
  std::optional<std::string> query_param(std::string_view name) const;
  // Every query parameter in order (http::form_decode).
  std::vector<std::pair<std::string, std::string>> query_params() const;
  // A path parameter of the matched pattern; empty when the pattern has none of that name.
  std::string_view param(std::string_view name) const;
};

// A body produced piece by piece (server-sent events, long downloads): the server writes each
// piece as soon as it is returned and ends the body at the first std::nullopt.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // A stream that carries nothing but keep-alive comments: it ends as soon as its server
  // stops, without waiting for the requests still open.
  virtual bool keep_alive_only() const { return false; }
};

struct Response {
  unsigned status = 200;
  http::Headers headers;
  std::string body;
  // When set, the body comes from the stream (chunked) and `body` is ignored.
  std::shared_ptr<BodyStream> stream;
  // An answer passed on from another server: the answer to HEAD gets no Content-Length of its
  // own (the empty `body` is not the body it leaves out).
  bool passed_on = false;

  // Replaces a header of that name (ASCII case ignored) or adds it.
  void set_header(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

// An answer with no body.
Response empty_response(unsigned status);
// A JSON body ("application/json").
Response json_response(unsigned status, std::string body);
// A plain text body ("text/plain; charset=utf-8").
Response text_response(unsigned status, std::string body);
// The model-API routes' error body: {"error":{"message":...,"type":"quillbay_bridge_error"}}.
Response bridge_error_response(unsigned status, std::string_view message);

struct WsMessage {
  bool binary = false;
  std::string data;
};

// A websocket control frame that a relay passes on.
enum class WsControl { Ping, Pong };

// One accepted websocket. At most one receive() and one send() may be outstanding at a time (a
// connection that reads and writes from two tasks keeps one reader and one writer).
class WebSocket {
 public:
  using ControlHandler = std::function<void(WsControl, std::string_view payload)>;

  virtual ~WebSocket() = default;
  // The next data message; std::nullopt once the peer closed or the connection failed (a read
  // error ends the connection). Pings and pongs are answered and never returned.
  virtual boost::asio::awaitable<std::optional<WsMessage>> receive() = 0;
  // Sends one message; false when the connection is gone.
  virtual boost::asio::awaitable<bool> send(WsMessage message) = 0;
  // Sends a close frame (once) and ends the connection.
  virtual boost::asio::awaitable<void> close() = 0;
  // The same with a close frame that carries no status code and no reason.
  virtual boost::asio::awaitable<void> close_without_status() { co_await close(); }
  // Hands every ping and pong the peer sends to `handler`, from within receive() (a ping is still
  // answered). Sockets that cannot see control frames ignore it.
  virtual void on_control(ControlHandler handler) { (void)handler; }
  // Sends a ping or pong with `payload` (at most 125 bytes); false when the connection is gone or
  // the socket cannot send control frames.
  virtual boost::asio::awaitable<bool> send_control(WsControl kind, std::string payload) {
    (void)kind;
    (void)payload;
    co_return false;
  }
};

// A websocket route's answer to the upgrade request: either a refusal (an ordinary answer, the
// upgrade is not done) or the session to run on the accepted socket. The server accepts the
// upgrade, runs the session and closes the socket after it.
struct WsSession {
  using Run = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

  WsSession() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): routes answer with WsSession{session}.
  WsSession(Run r, http::Headers h = {}) : run(std::move(r)), headers(std::move(h)) {}

  Run run;
  // Headers the 101 answer carries besides the handshake's own (a chosen subprotocol).
  http::Headers headers;
};
using WsAnswer = std::variant<Response, WsSession>;

// The two kinds of route handler. Each receives the server state (the handler may copy it; every
// member is a small value or shared) and the request.
using HttpHandler =
    std::function<boost::asio::awaitable<Response>(const WebServerState&, Request&)>;
using WsHandler = std::function<boost::asio::awaitable<WsAnswer>(const WebServerState&, Request&)>;

}  // namespace qb::server::web_server
