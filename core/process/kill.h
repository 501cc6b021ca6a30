#pragma once

// Ending a child of this program together with every process below it, then reaping it.
//
// The tree is the child's process group plus every descendant found through the parent links
// of /proc (strays that moved to a group or session of their own). The tree is first frozen
// with SIGSTOP, looked up again until no new descendant appears, and then killed with SIGKILL,
// so a process forking during the kill cannot slip out.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/process/child.h"

namespace qb::process::kill {

// How long the final reap may take before the call gives up with `timed_out`.
inline constexpr std::chrono::seconds kReapLimit{5};

// The Windows form of the tree kill, kept as tested text: "taskkill /PID <pid> /T /F", created
// without a console window, its output discarded and its outcome ignored; the child is then
// force-killed and reaped through its handle as here.
inline constexpr std::uint32_t kCreateNoWindow = 0x0800'0000;

struct WindowsCommand {
  std::string program;
  std::vector<std::string> args;  // without the program name
  std::uint32_t creation_flags = 0;
  bool operator==(const WindowsCommand&) const = default;
};

WindowsCommand windows_taskkill_command(std::uint32_t pid);

// SIGKILL to the group `pid` and to every descendant of `pid`. Signals that find no process are
// ignored. Returns the number of processes (descendants and group) signalled.
std::size_t kill_tree_now(std::uint32_t pid);

// With `pid`: kills the tree rooted at `pid` (the group `pid` and its descendants; only the group
// once `child` has been reaped); then, with or without it, kills and reaps `child`. Fails only when
// the non-blocking exit query or the kill of `child` fails, or when `child` has not been reaped
// within `reap_limit`.
boost::asio::awaitable<std::error_code> kill_process_tree(
    std::optional<std::uint32_t> pid, Child& child,
    std::chrono::steady_clock::duration reap_limit = kReapLimit);

// kill_process_tree that also waits until every process of the tree has ended (exited, or a
// zombie waiting for its parent), all within `limit`: the descendants and group members seen while
// the tree was frozen are watched through process descriptors opened before the kill. Fails as
// kill_process_tree does, and with `timed_out` when the tree has not ended in time.
boost::asio::awaitable<std::error_code> kill_process_tree_and_wait(
    std::optional<std::uint32_t> pid, Child& child,
    std::chrono::steady_clock::duration limit = kReapLimit);

}  // namespace qb::process::kill

namespace qb::process {

// A child handle and the process id its owner recorded, which stays known after the reap.
struct TrackedChild {
  Child child;
  std::optional<std::uint32_t> pid;

  boost::asio::awaitable<std::error_code> kill_tree() {
    return kill::kill_process_tree(pid, child);
  }
};

}  // namespace qb::process
