#include "core/process/env/child_run.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/process/child.h"

namespace qb::process::env {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// How long the reap of a child killed at the time-out may take; the handle kills the
// group again and bounds its own wait should it not be reaped by then.
constexpr std::chrono::seconds kReapLimit{5};

// The child of `spec` with its standard input closed and its output and error piped.
Command command_of(ChildSpec spec) {
  Command cmd;
  cmd.program = std::move(spec.program);
  cmd.args = std::move(spec.args);
  cmd.env.assign(spec.env.begin(), spec.env.end());
  cmd.cwd = std::move(spec.cwd);
  cmd.in = Stdio::Null;
  cmd.out = Stdio::Piped;
  cmd.err = Stdio::Piped;
  return cmd;
}

asio::awaitable<void> read_all(Pipe& pipe, std::string& out) {
  // Ends at end of file, on a read error or when cancelled; what was read so far is kept.
  co_await asio::async_read(pipe, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<std::expected<ChildOutput, std::error_code>> run_child(
    ChildSpec spec, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;

  const Command cmd = command_of(std::move(spec));
  auto executor = co_await asio::this_coro::executor;
  // Dropping the handle on any way out (the abandonment of this coroutine included) kills the
  // child's group and reaps it.
  auto child = Child::spawn(executor, cmd);
  if (!child) co_return std::unexpected(child.error());
  auto out_stream = child->take_stdout();
  auto err_stream = child->take_stderr();
  asio::steady_timer deadline(executor, timeout);
  ChildOutput result;
  std::optional<ExitStatus> status;

  auto finish = [&]() -> asio::awaitable<void> {
    co_await (read_all(*out_stream, result.out) && read_all(*err_stream, result.err));
    auto ended = co_await child->wait();
    if (ended) status = *ended;
  };
  auto outcome = co_await (finish() || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    result.timed_out = true;
    if (auto pid = child->id()) ::kill(-static_cast<pid_t>(*pid), SIGKILL);
    auto ended = co_await child->wait_for(kReapLimit);
    if (ended && *ended) status = **ended;
  }
  if (status) result.exit_code = status->code;
  co_return result;
}

std::expected<ChildOutput, std::error_code> run_child_blocking(
    ChildSpec spec, std::chrono::milliseconds timeout,
    const std::function<void(std::uint32_t pid)>& on_start) {
  const auto deadline = BlockingChild::Clock::now() + timeout;
  // Dropping the handle on any way out kills the child's group and reaps it.
  auto child = BlockingChild::spawn(command_of(std::move(spec)));
  if (!child) return std::unexpected(child.error());
  if (on_start) {
    if (auto pid = child->id()) on_start(*pid);
  }
  ChildOutput result;
  std::optional<ExitStatus> status;
  bool in_time = child->read_output_until(result.out, result.err, deadline);
  if (in_time) {
    auto ended = child->wait_until(deadline);
    if (ended && *ended) status = **ended;
    in_time = !ended || *ended;
  }
  if (!in_time) {
    result.timed_out = true;
    child->kill_group();
    auto ended = child->wait_until(BlockingChild::Clock::now() + kReapLimit);
    if (ended && *ended) status = **ended;
  }
  if (status) result.exit_code = status->code;
  return result;
}

}  // namespace qb::process::env
