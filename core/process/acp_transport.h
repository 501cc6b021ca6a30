#pragma once

// The writing half of the ACP stdio transport: one JSON-RPC message per line on a child's
// standard input, each write bounded by a time-out so a child that stops reading cannot stall
// the connection.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "core/process/child.h"

namespace qb::process::acp_transport {

inline constexpr std::chrono::seconds WRITE_TIMEOUT{10};

// The time-out failure: compares equal to std::errc::timed_out; its text is
// "ACP stdio write timed out".
enum class TransportError { WriteTimedOut = 1 };
const std::error_category& transport_category();
std::error_code make_error_code(TransportError e);

class LineSink {
 public:
  explicit LineSink(Pipe writer, std::chrono::steady_clock::duration timeout = WRITE_TIMEOUT)
      : writer_(std::move(writer)), timeout_(timeout) {}

  // Writes `message` and one line feed, all of it. A failure (the writer's own error, or the
  // time-out) closes the writer; every later send fails with EPIPE.
  boost::asio::awaitable<std::expected<void, std::error_code>> send(std::string message);

  // Every message has been written once its send has returned.
  boost::asio::awaitable<std::expected<void, std::error_code>> flush();

  bool is_open() const { return writer_.has_value(); }

 private:
  std::optional<Pipe> writer_;
  std::chrono::steady_clock::duration timeout_;
};

// The bytes written through `write_fd` (a pipe's writing end or a stream socket) that the reader
// at the other end has not read yet; 0 when the descriptor cannot tell.
std::size_t unread_bytes(int write_fd);

inline LineSink line_sink(Pipe writer) {
  return LineSink(std::move(writer));
}

}  // namespace qb::process::acp_transport

template <>
struct std::is_error_code_enum<qb::process::acp_transport::TransportError> : std::true_type {};
