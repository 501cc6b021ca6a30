#pragma once

// The pseudo-terminal facility on Linux: open a pseudo-terminal, start one program on its
// terminal side in a new session (so the program leads its own process group), and hand out
// independent reader and writer handles for the control side.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qb::pty {

struct TermSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool operator==(const TermSize&) const = default;
};

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Bytes the child writes to its terminal. Blocking reads.
class PtyReader {
 public:
  explicit PtyReader(UniqueFd fd) : fd_(std::move(fd)) {}
  // Bytes read (0 at the end of the output, which Linux reports once no process holds the
  // terminal side any more), or the error.
  std::expected<std::size_t, std::error_code> read(std::span<char> buf);

 private:
  UniqueFd fd_;
};

// Keyboard input for the child.
class PtyWriter {
 public:
  explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  std::expected<void, std::error_code> write_all(std::string_view bytes);
  // Writes reach the terminal at once; kept for the writer's contract.
  std::expected<void, std::error_code> flush() { return {}; }

 private:
  UniqueFd fd_;
};

// The control side of the pseudo-terminal.
class PtyMaster {
 public:
  explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}
  std::expected<void, std::error_code> resize(TermSize size);
  std::expected<TermSize, std::error_code> size() const;
  std::expected<PtyReader, std::error_code> try_clone_reader() const;
  std::expected<PtyWriter, std::error_code> take_writer() const;

 private:
  UniqueFd fd_;
};

// The program started on the terminal side. Dropping the handle neither kills nor waits.
class PtyChild {
 public:
  PtyChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  std::optional<std::uint32_t> process_id() const { return static_cast<std::uint32_t>(pid_); }
  // Whether an exit query has seen the end and reaped the child (its id may be reused since).
  bool reaped() const { return exit_code_.has_value(); }
  // Without blocking: nothing while the child runs, its exit code once it has ended (a child
  // ended by signal N reports 128 + N). The first query that sees the end reaps the child.
  std::expected<std::optional<std::uint32_t>, std::error_code> try_wait();
  // SIGKILL to every process of the child's session (its group first), then waits up to
  // `reap_within` to reap the child.
  std::expected<void, std::error_code> kill(
      std::chrono::milliseconds reap_within = std::chrono::seconds(2));
  // Blocks until the child may have ended or `timeout` has passed. Needs no lock: it only
  // watches the process descriptor.
  void wait_for_exit_signal(std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_;
  UniqueFd pidfd_;  // may be empty when the kernel has no pidfd support
  std::optional<std::uint32_t> exit_code_;
};

// What to run: a program path (with a "/" it is taken as it is, else looked up on the PATH of
// `env`), its arguments without the program name, and the child's whole environment.
struct LaunchSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value"
  std::optional<std::string> path_for_lookup;
};

struct OpenError {
  enum class Stage { Open, Spawn };
  Stage stage;
  std::error_code cause;
};

struct OpenedPty {
  PtyMaster master;
  PtyChild child;
};

// Opens a pseudo-terminal of `size` and starts `spec` on it in a new session with the terminal
// as its controlling terminal. A program that cannot be executed fails at the Spawn stage.
std::expected<OpenedPty, OpenError> open_and_spawn(TermSize size, const LaunchSpec& spec);

}  // namespace qb::pty
