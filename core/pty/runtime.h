#pragma once

// Starting one program inside a new pseudo-terminal, with its bytes and status carried on the
// shared runtime (no thread of its own). Per session four tasks run on the given executor:
//   reader:  reads the control side in chunks of at most 4096 bytes and hands each one to the
//            session's output sink from the read completion; answers the OSC 10/11 colour
//            queries when the session has a known theme;
//   writer:  writes the input queue to the terminal in order;
//   resize:  applies (columns, rows) pairs;
//   exit:    reports Running once, then waits for the child's end through its process
//            descriptor, reaps it and reports Exited with the exit code (queue of 10).
// The control side is closed once the reader has ended and every input and resize sender is
// gone.
//
// On Linux the program is the user's shell ($SHELL, else /bin/sh), run with -c and a generated
// script for commands, agents and project folders, or tmux for tmux requests. The PowerShell
// builders used on Windows are kept in scripts.h and encoded_powershell below.

#include "core/errors/error.h"
#include "core/process/env/child_run.h"
#include "core/process/env/env.h"
#include "core/pty/terminal.h"
#include "core/pty/tool.h"
#include "core/resources/catalog_platform.h"
#include "core/rt/channel.h"
#include "core/rt/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::pty::runtime {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// One output read, shared unchanged by every receiver.
using Chunk = std::shared_ptr<const std::string>;

// A command description for the terminal side: program, arguments, and the changes made to the
// environment a new child gets by default (this program's environment), applied in order.
struct PtyCommand {
  struct EnvChange {
    std::string name;
    std::optional<std::string> value;  // none: remove the variable
    bool operator==(const EnvChange&) const = default;
  };

  std::string program;
  std::vector<std::string> args;
  std::vector<EnvChange> env_changes;

  void set_env(std::string name, std::string value);
  void remove_env(std::string name);
  // `base` with every change applied.
  process::env::EnvMap resolve_env(process::env::EnvMap base) const;
};

// Keyboard input for the child, written in send order; sends fail once the terminal is gone.
using InputSender = rt::UnboundedSender<std::string>;
using ResizeSender = rt::UnboundedSender<TermSize>;

// Takes a session's output on the runtime thread, called from each read completion in order.
// Dropped once the output has ended.
using OutputSink = std::function<void(Chunk)>;

// What spawn returns; the manager takes it apart into a session.
struct PtyProcess {
  std::shared_ptr<PtyChild> child;
  InputSender input;
  ResizeSender resize;
  // The reader: ends once the output has ended (the terminal side is closed by every process)
  // and the sink has been dropped.
  rt::JoinHandle<void> output;
  rt::Receiver<PtyRunState> events;
};

// Turns the catalog terminal command of an agent into the command line that runs the chosen
// executable, or fails with a message. The agent layer provides it (the selected executable in
// the settings' toolchain mode).
using AgentCommandResolver = std::function<std::expected<std::string, std::string>(
    std::string_view agent_id, std::string_view command)>;

struct SpawnRequest {
  PtyTool tool = PtyTool::Generic;
  std::optional<std::string> cwd;
  std::optional<std::string> tmux_session;
  std::optional<std::string> theme;  // a theme name of the PTY environment catalog
  std::optional<TermSize> size;      // 80 x 24 when none
  std::optional<std::string> command;
  EnvPairs extra_env;
  AgentCommandResolver resolve_agent;  // for an agent tool without a command
  // A program and its arguments, run as they are (no shell reads them); takes the place of
  // `command` when not empty.
  std::vector<std::string> argv{};
};

// A failure of spawn: `context` is "Failed to open PTY" or "Failed to spawn PTY child process";
// `cause` is the OS error.
struct SpawnError {
  std::string context;
  std::error_code cause;

  // The context alone.
  const std::string& message() const { return context; }
  // "<context>: <OS error text>"
  std::string chained() const;
};
static_assert(errors::Error<SpawnError>);

inline constexpr std::size_t kReadSize = 4096;
inline constexpr std::size_t kEventQueueCapacity = 10;

// The shell of pseudo-terminal sessions: $SHELL when set and not empty, else /bin/sh.
std::string user_shell();

// The command description `spawn` starts for `request` (no side effects besides reading the
// catalogs and, for agent tools, the settings):
//   argv given                  shell -c "<cd cwd>\nexec \"$@\"" sh <argv...>   TMUX removed
//   command given               shell -c "<cd cwd>\n<command>"       TMUX removed
//   tmux session (no command)   tmux new-session -A -s <name>        TMUX removed; cwd unused
//   Generic with cwd            shell -c "<cd cwd>\nexec <shell>"    TMUX removed
//   agent tool                  shell -c "<cd cwd>\n<agent command>" TMUX removed
//   Generic, nothing else       shell                                TMUX kept
// every one with color_env(theme, extra environment) and then the run marker of kind "pty"
// (process/marker.h). A tmux client gets no marker: the tmux server it may start is meant to
// outlive this program, and every pane of that server would inherit it.
PtyCommand build_command(const SpawnRequest& request);

// Sets, in order: every variable of the child environment; removes NO_COLOR; the catalog's
// fixed variables; COLOR_THEME and COLORFGBG for a theme the catalog holds; the extra pairs;
// removes NO_COLOR again (it never reaches a terminal child).
void color_env(PtyCommand& command, const std::optional<std::string>& theme,
               const EnvPairs& extra_env);

// powershell.exe -NoLogo -NoProfile -ExecutionPolicy Bypass [-NoExit] -EncodedCommand <script>,
// with color_env and TMUX removed: the Windows form of a generated script.
PtyCommand encoded_powershell(std::string_view script, const std::optional<std::string>& theme,
                              const EnvPairs& extra_env, bool no_exit);

// The shell command that starts the agent of `tool` (not Generic): the agent's terminal command
// from the catalog passed through `resolve` (the catalog command itself without one), the agent
// id itself when the catalog has no such agent, or an error script that prints the resolver's
// message and exits with 127. On Windows the catalog's Windows command and the PowerShell error
// script.
std::string agent_pty_command(PtyTool tool, const AgentCommandResolver& resolve = {},
                              resources::Platform platform = resources::kBuildPlatform);

// Opens the pseudo-terminal, starts the command through process::Child (marker kind "pty", none
// for a tmux client) and the session's tasks on `ex`; does not wait for output. The child's
// parent-death signal follows the calling thread: call it on the runtime thread, or on a thread
// that outlives the session. The child is registered in the process-wide child registry (kind
// Pty, the tool's label) until it has been reaped, so that ChildRegistry::kill_all ends it with
// its descendants.
std::expected<PtyProcess, SpawnError> spawn(const boost::asio::any_io_executor& ex,
                                            const SpawnRequest& request, OutputSink sink);
// The same with the command already built from `request` by build_command, which reads files
// (the settings, the toolchain folders) and calls the request's resolver: a coroutine on the
// runtime thread builds it on the blocking pool and starts it here.
std::expected<PtyProcess, SpawnError> spawn(const boost::asio::any_io_executor& ex,
                                            const SpawnRequest& request, const PtyCommand& cmd,
                                            OutputSink sink);

// Whether "tmux -V" starts and exits with 0 (waits at most a few seconds).
boost::asio::awaitable<bool> tmux_available();
// The names of the running tmux sessions; empty when tmux is missing or fails.
boost::asio::awaitable<std::vector<std::string>> list_tmux_sessions();
// Non-empty lines of tmux output (LF or CR LF ends; invalid UTF-8 replaced), untrimmed.
std::vector<std::string> parse_tmux_session_lines(std::string_view output);

// A hidden background command for `program` with exactly the child environment; callers add
// arguments and run it with process::env::run_child.
process::env::ChildSpec command_builder(std::string program);
process::env::ChildSpec command_builder_str(std::string_view program);

// The map with every name upper-cased (ASCII letters only); on a clash one value remains.
process::env::EnvMap upper_case_keys(process::env::EnvMap env);

}  // namespace qb::pty::runtime
