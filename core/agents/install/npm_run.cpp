/*
 * Runs a prepared command as a child process and merges everything that happens to it into one
 * channel. One reader per output pipe sends lines, a ticker sends ticks, and run_streamed_command
 * is the only receiver, so the collected output needs no lock between the readers. Lines are
 * stored and reported as they come, while cancellation, the time limit and the child's exit are
 * looked at on ticks. The npm entry points only resolve the command or add a label before they
 * hand over to that loop.
 */
#include "core/agents/install/npm_run.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>

#include "core/platform/error.h"
#include "core/process/env/npm.h"
#include "core/process/kill.h"
#include "core/rt/task.h"
#include "core/text/unicode.h"

namespace qb::agents::install {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Drops a single "\r", so "one\r" is sent as "one". The result of the send is ignored because a
// reader must go on draining its pipe after the run has gone.
void send_line(const rt::UnboundedSender<NpmEvent>& tx, std::string_view stream, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  (void)tx.send(NpmEvent{NpmEvent::Kind::Line, stream, std::move(line)});
}

// Sends a tick at once and then every kNpmTick until stopped or the run has gone.
struct Ticker {
  explicit Ticker(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;
};

asio::awaitable<void> tick(std::shared_ptr<Ticker> t, rt::UnboundedSender<NpmEvent> tx) {
  for (;;) {
    // Needed besides the timer's cancel: a wait that has already completed can no longer be
    // cancelled, and this flag ends the loop in that case.
    if (t->stopped) co_return;
    // The default event is a Tick. Sending before the first wait lets a flag that is already
    // raised be noticed without a 200 ms delay.
    if (!tx.send(NpmEvent{})) co_return;
    t->timer.expires_after(kNpmTick);
    auto [ec] = co_await t->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Stops the ticker on each way out of the run, early error returns included.
struct StopTicker {
  std::shared_ptr<Ticker> t;
  ~StopTicker() {
    t->stopped = true;
    t->timer.cancel();
  }
};

process::Command streamed_command(process::env::ChildSpec spec, std::string_view marker_kind) {
  process::Command cmd;
  cmd.program = std::move(spec.program);
  cmd.args = std::move(spec.args);
  cmd.env.assign(spec.env.begin(), spec.env.end());
  cmd.cwd = std::move(spec.cwd);
  // A child that asks a question reads end of file instead of waiting for an answer.
  cmd.in = process::Stdio::Null;
  cmd.out = process::Stdio::Piped;
  cmd.err = process::Stdio::Piped;
  cmd.marker_kind = std::string(marker_kind);
  return cmd;
}

// Follows the shell convention: a child ended by signal 9 gives 128 + 9 = 137.
std::uint32_t exit_code_of(const process::ExitStatus& st) {
  if (st.code) return static_cast<std::uint32_t>(*st.code);
  return 128u + static_cast<std::uint32_t>(st.signal.value_or(0));
}

}  // namespace

asio::awaitable<void> output_line_reader(process::Pipe pipe, std::string_view stream,
                                         rt::UnboundedSender<NpmEvent> tx) {
  std::array<char, 8192> buf{};
  std::string pending;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // The bytes are taken before the error is looked at, so data delivered together with an error
    // or end of file is kept.
    pending.append(buf.data(), n);
    std::size_t start = 0;
    // With "a\nb\nc" pending this sends "a" and "b", then the erase leaves "c" to be completed by
    // the next read.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      send_line(tx, stream, pending.substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (ec) break;
  }
  if (!pending.empty()) send_line(tx, stream, std::move(pending));
  (void)tx.send(NpmEvent{NpmEvent::Kind::ReaderEnded, stream, {}});
}

asio::awaitable<std::expected<NpmRunOutput, InstallError>> run_npm_install(
    std::vector<std::string> args, std::filesystem::path cwd, ProgressFn progress,
    CancelFlag cancel, std::optional<process::env::EnvMap> env,
    std::chrono::steady_clock::duration limit) {
  std::expected<process::env::ChildSpec, process::env::IoError> spec;
  if (env) {
    spec =
        co_await process::env::resolve_npm_cli_in(std::move(*env), std::move(args), std::move(cwd));
  } else {
    spec = co_await process::env::resolve_npm_cli(std::move(args), std::move(cwd));
  }
  // Keeps both the message and the code of the resolver's error.
  if (!spec) co_return std::unexpected(InstallError(spec.error().message(), spec.error().code));
  co_return co_await run_npm_command(std::move(*spec), std::move(progress), cancel, limit);
}

asio::awaitable<std::expected<NpmRunOutput, InstallError>> run_npm_command(
    process::env::ChildSpec spec, ProgressFn progress, CancelFlag cancel,
    std::chrono::steady_clock::duration limit) {
  co_return co_await run_streamed_command(std::move(spec), std::move(progress), cancel, limit,
                                          RunLabel{"npm", "npm"});
}

asio::awaitable<std::expected<NpmRunOutput, InstallError>> run_streamed_command(
    process::env::ChildSpec spec, ProgressFn progress, CancelFlag cancel,
    std::chrono::steady_clock::duration limit, RunLabel label) {
  auto ex = co_await asio::this_coro::executor;
  auto child = process::Child::spawn(ex, streamed_command(std::move(spec), label.marker_kind));
  if (!child) co_return std::unexpected(platform::io_error(child.error()));
  const auto pid = child->id();

  auto [tx, rx] = rt::unbounded_channel<NpmEvent>();
  // Counts the readers actually started, which is the number of ReaderEnded events to expect after
  // the exit.
  int readers = 0;
  if (auto out = child->take_stdout()) {
    rt::spawn(ex, output_line_reader(std::move(*out), "stdout", tx));
    ++readers;
  }
  if (auto err = child->take_stderr()) {
    rt::spawn(ex, output_line_reader(std::move(*err), "stderr", tx));
    ++readers;
  }
  auto ticker = std::make_shared<Ticker>(ex);
  // The readers hold copies and the ticker takes the original sender, so the run itself keeps
  // none. The channel can therefore end once all the coroutines are gone.
  rt::spawn(ex, tick(ticker, std::move(tx)));
  const StopTicker stop_ticker{ticker};

  NpmRunOutput result;
  int ended = 0;
  const auto handle = [&](const NpmEvent& ev) {
    if (ev.kind == NpmEvent::Kind::ReaderEnded) ++ended;
    if (ev.kind != NpmEvent::Kind::Line) return;
    // The buffers keep the raw bytes, with "\n" added even to an unterminated last line; only the
    // progress text is converted to valid UTF-8.
    auto& buffer = ev.stream == "stdout" ? result.stdout_bytes : result.stderr_bytes;
    buffer += ev.line;
    buffer += '\n';
    if (progress) progress(fmt::format("{}: {}", ev.stream, text::to_utf8_lossy(ev.line)));
  };
  const auto kill_tree = [&]() { return process::kill::kill_process_tree(pid, *child); };

  const auto started = Clock::now();
  for (;;) {
    auto ev = co_await rx.recv();
    // The ticker holds a sender for as long as the run lives.
    if (!ev) co_return std::unexpected(InstallError("npm run lost its ticker"));
    // Output is handled at once and skips the checks below, which run at tick pace.
    if (ev->kind != NpmEvent::Kind::Tick) {
      handle(*ev);
      continue;
    }
    // Comes before the time limit, so a run that is both cancelled and overdue reports the
    // cancellation. The tree is killed before the error is returned.
    if (cancel != nullptr && cancel->load()) {
      (void)co_await kill_tree();
      co_return std::unexpected(
          InstallError("install cancelled", std::make_error_code(std::errc::interrupted)));
    }
    if (Clock::now() - started >= limit) {
      (void)co_await kill_tree();
      co_return std::unexpected(
          InstallError(fmt::format("{} did not finish within {} s", label.name,
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                       std::make_error_code(std::errc::timed_out)));
    }
    auto status = child->try_wait();
    if (!status) co_return std::unexpected(platform::io_error(status.error()));
    // Still running: go back to waiting for events.
    if (!*status) continue;
    result.exit_code = exit_code_of(**status);

    // npm has exited; its last lines may still be in the pipes. A process npm left behind can
    // keep a pipe open, so the wait for the readers is bounded.
    const auto deadline = Clock::now() + kReaderGrace;
    // Skipped when both readers ended before the exit was seen. The ticker is still running and
    // keeps waking this loop, so with silent pipes held open the wait ends at the first tick at or
    // after 2 s.
    while (ended < readers) {
      auto more = co_await rx.recv();
      if (!more) break;
      if (more->kind == NpmEvent::Kind::Tick) {
        if (Clock::now() >= deadline) break;
        continue;
      }
      handle(*more);
    }
    // After the deadline, lines may still be queued behind the tick that ended the wait; they are
    // taken without waiting again.
    for (auto queued = rx.try_recv(); queued; queued = rx.try_recv()) handle(*queued);
    co_return result;
  }
}

}  // namespace qb::agents::install
