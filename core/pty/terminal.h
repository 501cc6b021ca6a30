#pragma once

// The program of a pseudo-terminal session, started through process::Child on a terminal of its
// own (a new session whose controlling terminal is the terminal side), seen from this program:
// its process id, its exit code and a kill of everything in its session. The runtime thread
// waits for its end and reaps it; any thread may read its id or kill it meanwhile.

#include "core/process/child.h"
#include "core/util/mutex.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

namespace qb::pty {

using TermSize = process::TerminalSize;

class PtyChild {
 public:
  explicit PtyChild(process::Child child) : child_(std::move(child)) {}
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // The process id until the child has been reaped (its id may be reused afterwards).
  std::optional<std::uint32_t> process_id() const EXCLUDES(mu_);
  // The exit code once the child has been reaped; a child ended by signal N reports 128 + N.
  std::optional<std::uint32_t> exit_code() const EXCLUDES(mu_);

  // SIGKILL to the child's process group, to every process below it and to every other process
  // of its session (job-control shells put background jobs in groups of their own). Does not
  // wait: wait() reaps the child. Succeeds and does nothing once the child has been reaped.
  std::error_code kill() EXCLUDES(mu_);

  // Waits for the end without blocking a thread, reaps the child and returns its exit code.
  // One caller at a time, on the executor the child was started on.
  boost::asio::awaitable<std::expected<std::uint32_t, std::error_code>> wait() EXCLUDES(mu_);

 private:
  // The child's end, awaited without the lock.
  boost::asio::awaitable<std::error_code> ended();

  mutable util::Mutex mu_;
  process::Child child_ GUARDED_BY(mu_);
  std::optional<std::uint32_t> exit_code_ GUARDED_BY(mu_);
};

// The exit code a terminal reports for `status`: the code, or 128 + the signal.
std::uint32_t exit_code_of(const process::ExitStatus& status);

}  // namespace qb::pty
