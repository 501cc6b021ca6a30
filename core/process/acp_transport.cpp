/*
 * Writes messages to a child's standard input as newline-ended lines, each under a time limit, and
 * measures how much written data is still unread. A send passes through write_all inside the
 * timer, and both kinds of failure come back as a std::error_code. The optional writer is the
 * sink's only open-or-closed state: the first failure empties it, and later calls see that and
 * fail at once.
 */
#include "core/process/acp_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/ioctl.h>
#include <sys/stat.h>

#include "core/rt/time.h"

namespace qb::process::acp_transport {

namespace asio = boost::asio;

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "acp_transport"; }
  std::string message(int) const override { return "ACP stdio write timed out"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::timed_out;
  }
};

asio::awaitable<std::error_code> write_all(Pipe& pipe, const std::string& bytes) {
  auto [ec, n] =
      co_await asio::async_write(pipe, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

}  // namespace

const std::error_category& transport_category() {
  static const Category category;
  return category;
}

std::error_code make_error_code(TransportError e) {
  return {static_cast<int>(e), transport_category()};
}

asio::awaitable<std::expected<void, std::error_code>> LineSink::send(std::string message) {
  if (!writer_) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  message.push_back('\n');
  // Two layers of result: an empty outer value means the time ran out, otherwise the inner code is
  // the write's own, zero on success.
  auto written = co_await rt::with_timeout(timeout_, write_all(*writer_, message));
  std::error_code ec;
  if (!written) {
    ec = TransportError::WriteTimedOut;
  } else if (*written) {
    // Keeps the error number but puts it in the system category, so EPIPE (32 on Linux) compares
    // equal to std::errc::broken_pipe.
    ec = std::error_code(written->value(), std::system_category());
  }
  if (ec) {
    // A failed write may have left part of a line in the pipe, and another message would be joined
    // to that fragment.
    writer_.reset();  // closes the child's standard input
    co_return std::unexpected(ec);
  }
  co_return std::expected<void, std::error_code>();
}

asio::awaitable<std::expected<void, std::error_code>> LineSink::flush() {
  if (!writer_) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  co_return std::expected<void, std::error_code>();
}

std::size_t unread_bytes(int write_fd) {
  struct stat about {};
  if (write_fd < 0 || ::fstat(write_fd, &about) != 0) return 0;
  // A pipe counts what it holds at either end; a socket, what its peer has not taken from the
  // send queue.
  int unread = 0;
  const unsigned long request = S_ISSOCK(about.st_mode) ? TIOCOUTQ : FIONREAD;
  if (::ioctl(write_fd, request, &unread) != 0 || unread < 0) return 0;
  return static_cast<std::size_t>(unread);
}

}  // namespace qb::process::acp_transport
