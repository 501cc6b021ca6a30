// The ACP connection on arbitrary agent output: the input is what the agent writes on its
// standard output, fed through the connection's line framing into its message dispatch, with
// handlers for a few methods, three of our requests waiting for answers and everything the
// connection writes back read off. The transport is a pair of socket pairs on one io_context;
// the run ends when the agent's output ends and every task has finished.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/acp/connection.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
namespace asio = boost::asio;
using process::Pipe;

std::pair<Pipe, Pipe> socket_pair(asio::io_context& ctx) {
  int fds[2];
  fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  return {Pipe(ctx, fds[0]), Pipe(ctx, fds[1])};
}

acp::Handlers handlers() {
  acp::Handlers h;
  h.requests["echo"] =
      [](acp::Json params) -> asio::awaitable<std::expected<acp::Json, acp::AcpError>> {
    co_return params;
  };
  h.requests["fail"] =
      [](acp::Json params) -> asio::awaitable<std::expected<acp::Json, acp::AcpError>> {
    co_return std::unexpected(acp::AcpError{acp::kInvalidParams, "bad params", std::move(params)});
  };
  h.notifications["session/update"] =
      [](acp::Json) -> asio::awaitable<std::expected<void, acp::AcpError>> {
    co_return std::expected<void, acp::AcpError>{};
  };
  h.notifications["fail"] =
      [](acp::Json params) -> asio::awaitable<std::expected<void, acp::AcpError>> {
    co_return std::unexpected(acp::AcpError{acp::kInternalError, "failed", std::move(params)});
  };
  return h;
}

// One of our requests; whatever comes back (a result, the agent's error or the end of the
// connection) must be usable.
asio::awaitable<void> ask(acp::ClientHandle handle, std::string method) {
  auto reply = co_await handle.request(std::move(method), acp::Json::object());
  if (!reply) {
    (void)reply.error().message();
    (void)reply.error().to_json();
  }
}

// Writes the agent's output, then ends it.
asio::awaitable<void> feed(Pipe agent_out, std::string bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(agent_out, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  agent_out.close(ec);
}

// Reads what the connection writes to the agent until it closes its end.
asio::awaitable<void> drain(Pipe agent_in) {
  std::string sink(4096, '\0');
  for (;;) {
    boost::system::error_code ec;
    co_await agent_in.async_read_some(asio::buffer(sink),
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> session(asio::io_context& ctx, std::string bytes) {
  auto [to_agent, agent_in] = socket_pair(ctx);
  auto [agent_out, from_agent] = socket_pair(ctx);
  auto ex = ctx.get_executor();
  auto connection = std::make_unique<acp::Connection>(ex, "fuzz", std::move(to_agent),
                                                      std::move(from_agent), handlers());
  auto closed = connection->take_close_signal();
  auto handle = connection->handle();
  for (const char* method : {"initialize", "session/new", "session/prompt"}) {
    asio::co_spawn(ex, ask(handle, method), asio::detached);
  }
  asio::co_spawn(ex, drain(std::move(agent_in)), asio::detached);
  asio::co_spawn(ex, feed(std::move(agent_out), std::move(bytes)), asio::detached);
  (void)co_await closed.recv();
  fuzz::check(handle.is_closed(), "the connection is closed once the agent's output ended");
  fuzz::check(!handle.notify("late", acp::Json::object()).has_value(),
              "a notification after the end fails");
  connection.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  // One io_context for every input; each run ends with no work left on it.
  static asio::io_context ctx;
  ctx.restart();
  asio::co_spawn(ctx, session(ctx, std::string(fuzz::as_text(data, size))), asio::detached);
  ctx.run();
  return 0;
}
