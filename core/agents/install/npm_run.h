#pragma once

// One npm command as a child process: every output line is reported as it arrives, the whole
// output is collected, and the exit code is returned without being judged. The caller may cancel
// through a flag it owns; the run then kills npm with every process below it.
//
// The run wakes on output lines and on a 200 ms ticker. Only a tick looks at the cancellation
// flag, the time limit and the child's exit. Once the child has exited, the stream readers get a
// bounded time to reach the end of their pipes, so the last lines npm wrote are kept even when
// they had not been read yet. Other install commands (an agent's own installer) run through the
// same runner under a label of their own.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/install/error.h"
#include "core/process/child.h"
#include "core/process/env/child_run.h"
#include "core/process/env/env.h"
#include "core/rt/channel.h"

namespace qb::agents::install {

// Receives one text per call; an empty function reports nothing.
using ProgressFn = std::function<void(std::string_view)>;
// Raised by the caller to cancel; only read here. Null: the run cannot be cancelled.
using CancelFlag = const std::atomic<bool>*;

inline constexpr std::chrono::milliseconds kNpmTick{200};
// How long the readers may still take to reach the end of their pipes after npm exited.
inline constexpr std::chrono::seconds kReaderGrace{2};
// An npm command still running after this long is killed with its tree.
inline constexpr std::chrono::minutes kNpmRunLimit{30};

struct NpmRunOutput {
  std::string stdout_bytes;  // every standard output line, each followed by "\n"
  std::string stderr_bytes;  // the same for standard error
  // The exit code; 128 + the signal number when npm was ended by a signal.
  std::uint32_t exit_code = 0;
};

// What the stream readers and the ticker send to the run.
struct NpmEvent {
  enum class Kind { Line, ReaderEnded, Tick };
  Kind kind = Kind::Tick;
  std::string_view stream;  // "stdout" or "stderr" (static texts)
  std::string line;         // without its terminator; raw bytes
};

// Reads `pipe` in 8 KiB steps and sends each line (up to "\n", one "\r" before it dropped; a
// non-empty unterminated tail at the end counts as a line), then ReaderEnded. Keeps draining
// when the run has gone and sends fail; a read error ends it quietly.
boost::asio::awaitable<void> output_line_reader(process::Pipe pipe, std::string_view stream,
                                                rt::UnboundedSender<NpmEvent> tx);

// Runs npm with `args` in `cwd`: the npm command of process::env::resolve_npm_cli (in `env`
// when given, else in child_path()), standard input closed. Each line is reported as
// "<stream>: <line>". Errors: preparing the command (unchanged), starting it, asking for its
// exit; "install cancelled" (interrupted) when the flag was raised; a timed-out error after
// `limit`.
boost::asio::awaitable<std::expected<NpmRunOutput, InstallError>> run_npm_install(
    std::vector<std::string> args, std::filesystem::path cwd, ProgressFn progress,
    CancelFlag cancel, std::optional<process::env::EnvMap> env = std::nullopt,
    std::chrono::steady_clock::duration limit = kNpmRunLimit);

// The run part of run_npm_install for a command already prepared.
boost::asio::awaitable<std::expected<NpmRunOutput, InstallError>> run_npm_command(
    process::env::ChildSpec spec, ProgressFn progress, CancelFlag cancel,
    std::chrono::steady_clock::duration limit = kNpmRunLimit);

// How a streamed run names its child: the kind in the child's marker, and the name its time-out
// text gives it ("<name> did not finish within <n> s").
struct RunLabel {
  std::string_view marker_kind;
  std::string_view name;
};

// run_npm_command for any prepared command (npm's is {"npm", "npm"}).
boost::asio::awaitable<std::expected<NpmRunOutput, InstallError>> run_streamed_command(
    process::env::ChildSpec spec, ProgressFn progress, CancelFlag cancel,
    std::chrono::steady_clock::duration limit, RunLabel label);

}  // namespace qb::agents::install
