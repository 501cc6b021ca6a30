#pragma once

// The client side of an Agent Client Protocol connection: JSON-RPC 2.0 as newline-delimited JSON
// over a child's standard streams (our requests and notifications on its standard input, the
// agent's messages on its standard output).
//
// A Connection owns the transport: a reader task that answers or dispatches what the agent sends
// and a writer task that writes queued messages one per line (each write bounded by the stdio
// transport's time-out). ClientHandle is the cheap, copyable context through which any task sends
// requests and notifications; responses are matched to requests by their id. When the agent's
// output ends, a write fails or the Connection is dropped, every pending request fails with
// "response to `<method>` never received: <cause>" and later requests fail the same way.
//
// What the agent sends is bounded: a line longer than the connection's maximum ends the
// connection (cause "message line longer than <n> bytes"), and a message whose nesting reaches
// json::kMaxDepth levels is dropped with a log line, like a line that is no JSON-RPC message.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/errors/error.h"
#include "core/json/json.h"
#include "core/process/child.h"
#include "core/rt/oneshot.h"
#include "core/rt/task.h"
#include "core/rt/time.h"

namespace qb::acp {

using json::Json;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The longest line accepted from an agent unless a connection is given another maximum; the line
// feed (and nothing else) is not counted.
inline constexpr std::size_t kDefaultMaxLineBytes = std::size_t{8} << 20;

// A JSON-RPC error object: what the agent answered with, or an error of this layer. Its fields
// are the object's members; `text` is the member "message".
struct AcpError {
  int code = kInternalError;
  std::string text;
  std::optional<Json> data;

  static AcpError internal(std::string message) { return {kInternalError, std::move(message), {}}; }
  static AcpError method_not_found(std::string_view method);
  // "response to `<method>` never received: <cause>"
  static AcpError never_received(std::string_view method, std::string_view cause);
  // The error from a JSON-RPC "error" member (anything unusable reads as an internal error).
  static AcpError from_json(Json error);

  Json to_json() const;
  // The text, followed by " (code <n>)" and, when present, ": <data>" in compact JSON.
  std::string message() const;
  std::string chained() const { return message(); }

  bool operator==(const AcpError&) const = default;
};
static_assert(errors::Error<AcpError>);

// What a request handler answers: the JSON-RPC result, or the error sent back instead.
using RequestHandler =
    std::function<boost::asio::awaitable<std::expected<Json, AcpError>>(Json params)>;
// A notification handler's error is only logged; nothing goes back to the agent.
using NotificationHandler =
    std::function<boost::asio::awaitable<std::expected<void, AcpError>>(Json params)>;

// Handlers by method name. A request without a handler goes to `other_requests` or, without
// that, is answered with "Method not found" (-32601); a notification without one goes to
// `other_notifications` or is ignored.
struct Handlers {
  std::map<std::string, RequestHandler, std::less<>> requests;
  std::map<std::string, NotificationHandler, std::less<>> notifications;
  std::function<boost::asio::awaitable<std::expected<Json, AcpError>>(std::string method,
                                                                      Json params)>
      other_requests;
  std::function<boost::asio::awaitable<std::expected<void, AcpError>>(std::string method,
                                                                      Json params)>
      other_notifications;
};

namespace detail {
struct ConnectionState;
}

class ClientHandle {
 public:
  // Sends a request and waits for its response. No time limit. When the awaiting coroutine is
  // cancelled, the request is forgotten (a late response is dropped).
  boost::asio::awaitable<std::expected<Json, AcpError>> request(std::string method,
                                                                Json params) const;
  // Queues a notification; fails only when the connection has ended.
  std::expected<void, AcpError> notify(std::string method, Json params) const;
  // The connection's name, as its log lines carry it.
  const std::string& name() const;
  bool is_closed() const;
  // Waits, at most `limit`, until nothing is left on the way to the agent: no request of the
  // agent is still being answered, every queued message has been written, and the agent has
  // read all of it from its input. False when the limit passes first or the connection ends.
  boost::asio::awaitable<bool> drained(rt::Duration limit) const;

 private:
  friend class Connection;
  explicit ClientHandle(std::shared_ptr<detail::ConnectionState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ConnectionState> st_;
};

class Connection {
 public:
  // Starts the reader and the writer tasks on `ex`. `max_line_bytes` bounds one line of the
  // agent's output (and so the reader's buffer).
  Connection(const boost::asio::any_io_executor& ex, std::string name, process::Pipe to_agent,
             process::Pipe from_agent, Handlers handlers,
             std::size_t max_line_bytes = kDefaultMaxLineBytes);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Stops both tasks and the request handlers still running, and fails the pending requests
  // with the cause "connection closed".
  ~Connection();

  // Ends the transport as the destructor does (pending requests fail with "connection closed")
  // but lets the writer send what is already queued first, waiting for it at most `limit`.
  // Call it once.
  boost::asio::awaitable<void> close_after_writes(rt::Duration limit);

  ClientHandle handle() const { return ClientHandle(st_); }
  // Completes (with SenderDropped) once the transport has ended. Take it once.
  rt::OneshotReceiver<std::monostate> take_close_signal();

 private:
  std::shared_ptr<detail::ConnectionState> st_;
  std::optional<rt::OneshotReceiver<std::monostate>> close_rx_;
  std::optional<rt::JoinHandle<void>> writer_;
};

}  // namespace qb::acp
