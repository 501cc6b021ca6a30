#pragma once

// Our own child-process layer. Every child is started with fork+exec in a process group of its
// own (its id is the group id), with a parent-death signal (SIGKILL) so it does not outlive the
// thread that started it, and with the child marker in its environment (see marker.h) so a later
// run can recognise it. Piped standard streams are handed out as Asio descriptors on the
// executor given at spawn.
//
// A child may instead run on a pseudo-terminal (Child::spawn with a Terminal): it then leads a
// new session of its own, whose controlling terminal is the terminal side, which is also its
// standard input, output and error; this program keeps the control side.
//
// Reaping touches only this child's own pid (through a process descriptor, never waitpid(-1)),
// so other code may reap its own children freely. Dropping a Child that has not been reaped
// kills its whole process group and reaps it with a bounded wait.
//
// Synchronous code (a job on the blocking pool, a program's start-up) that has no executor uses
// BlockingChild instead: the same start, with plain descriptors and waits bounded by a deadline.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qb::process {

using Pipe = boost::asio::posix::stream_descriptor;

// An owned file descriptor, closed when dropped; -1 holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Stdio { Null, Inherit, Piped };

// The size of a terminal in character cells.
struct TerminalSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool operator==(const TerminalSize&) const = default;
};

// A new pseudo-terminal for one child: the control side stays with this program, the terminal
// side is handed to the child by Child::spawn. Both are open close-on-exec, so neither leaks
// into a child started meanwhile by another thread.
class Terminal {
 public:
  // Opens a pseudo-terminal of `size`.
  static std::expected<Terminal, std::error_code> open(TerminalSize size);

  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&& other) noexcept;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

 private:
  friend class Child;
  Terminal(int control, int terminal) : control_(control), terminal_(terminal) {}
  void close();

  int control_ = -1;
  int terminal_ = -1;
};

struct Command {
  // A path with a "/" is used as it is; a bare name is searched on the PATH of `env`.
  std::string program;
  std::vector<std::string> args;  // without the program name
  // The child's whole environment, applied in order (a later pair overrides an earlier one).
  // The child marker is added last.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  // The kind recorded in the child marker ("child" when the spawner names none). None: the child
  // carries no marker at all, not even one `env` holds; only for a child whose own children are
  // meant to outlive this run (a tmux client, whose server keeps running).
  std::optional<std::string> marker_kind = "child";
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // "exit code: 3" or "signal: 9 (SIGKILL)".
  std::string text() const;
};

class Child {
 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts the child. The error is the failure to create the pipes, to find the program or to
  // execute it (the child's own errno from exec is passed back).
  static std::expected<Child, std::error_code> spawn(const boost::asio::any_io_executor& ex,
                                                     const Command& cmd);

  // Starts `cmd` on `terminal`: the child leads a new session (and its process group) whose
  // controlling terminal is the terminal side, which also becomes its standard input, output and
  // error (`cmd.in`, `out` and `err` are not used). This program's copy of the terminal side is
  // closed; the control side is handed out by take_terminal(). Errors as above.
  static std::expected<Child, std::error_code> spawn(const boost::asio::any_io_executor& ex,
                                                     const Command& cmd, Terminal terminal);

  // The process id; none once the child has been reaped.
  std::optional<std::uint32_t> id() const;

  // The piped streams, each handed out once.
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();
  // The control side of the child's pseudo-terminal, handed out once.
  std::optional<Pipe> take_terminal();

  // Reaps the child when it has ended, without waiting. Once reaped, repeats the status.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

  // Sends SIGKILL to the child alone; succeeds and does nothing once it has been reaped.
  std::error_code start_kill();

  // Waits for the exit and reaps the child without blocking a thread.
  boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();

  // Waits, without blocking a thread, until the child has ended, but leaves it unreaped: its id
  // stays its own until try_wait() reaps it. Changes nothing in the handle, so another thread
  // may meanwhile call id() and start_kill() under a lock that try_wait() also takes. Must not
  // be called once the child has been reaped.
  boost::asio::awaitable<std::error_code> wait_ended();

  // wait() bounded by `limit`: none when the child is still running at the end.
  boost::asio::awaitable<std::expected<std::optional<ExitStatus>, std::error_code>> wait_for(
      std::chrono::steady_clock::duration limit);

 private:
  struct State;
  explicit Child(std::shared_ptr<State> st) : st_(std::move(st)) {}
  static std::expected<Child, std::error_code> start(const boost::asio::any_io_executor& ex,
                                                     const Command& cmd, Terminal* terminal);
  void discard();

  std::shared_ptr<State> st_;
};

// Starts `cmd` detached: in a session of its own, without a controlling terminal, with its
// standard streams on /dev/null, without the parent-death signal and without the run marker (so
// neither this program's end nor a later orphan sweep touches it), and as a grandchild that init
// adopts, so it is never waited for. Only for programs meant to outlive this run (a terminal
// window opened for the user). Returns once the program has been executed; the error is the
// failure to find or execute it.
std::expected<void, std::error_code> spawn_detached(Command cmd);

// A child started exactly as Child starts one (process group, parent-death signal, run marker),
// for code that runs on a thread it may block and has no executor: its piped streams are plain
// descriptors and its waits block the calling thread, each bounded by a deadline. Dropping one
// that has not been reaped kills its whole process group and reaps it with a bounded wait.
class BlockingChild {
 public:
  using Clock = std::chrono::steady_clock;

  BlockingChild(BlockingChild&& other) noexcept;
  BlockingChild& operator=(BlockingChild&& other) noexcept;
  BlockingChild(const BlockingChild&) = delete;
  BlockingChild& operator=(const BlockingChild&) = delete;
  ~BlockingChild();

  // Starts the child; errors as Child::spawn.
  static std::expected<BlockingChild, std::error_code> spawn(const Command& cmd);

  // The process id; none once the child has been reaped.
  std::optional<std::uint32_t> id() const;

  // This program's end of a piped stream (close-on-exec, blocking), each handed out once; an
  // empty Fd for a stream that is not piped or was taken.
  Fd take_stdin();
  Fd take_stdout();
  Fd take_stderr();

  // Reads the piped standard output and error (those not taken) to their ends into `out` and
  // `err`, both at once, while `deadline` allows; what was read is kept either way. False when
  // the deadline passed first. A read error ends that stream as its end would.
  bool read_output_until(std::string& out, std::string& err, Clock::time_point deadline);

  // Sends SIGKILL to the child's whole process group; does nothing once it has been reaped.
  void kill_group();

  // Blocks until the child has ended and reaps it, or until `deadline`: none when it is still
  // running then. Once reaped, repeats the status.
  std::expected<std::optional<ExitStatus>, std::error_code> wait_until(Clock::time_point deadline);

 private:
  BlockingChild() = default;
  void discard();

  pid_t pid_ = -1;
  Fd pidfd_;
  Fd in_, out_, err_;
  std::optional<ExitStatus> status_;
  bool reaped_ = true;  // nothing to reap until a start succeeds
};

}  // namespace qb::process
