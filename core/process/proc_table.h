#pragma once

// A snapshot of the machine's processes read from /proc, and the single-process kill used by
// the registry and the tree kill.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qb::process {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> ppid;  // none for the roots of the table (pid 1, kernel threads)
  std::optional<std::uint32_t> pgid;
  std::string name;               // /proc/<pid>/comm
  std::vector<std::string> args;  // empty when the command line cannot be read
  std::optional<std::uint64_t> start_time;
  // QUILLBAY_CHILD_RUN from the environment; /proc/<pid>/environ is readable only for processes
  // of our own user, so another user's process never carries one here.
  std::optional<std::string> marker;
};

using ProcessTable = std::unordered_map<std::uint32_t, ProcessInfo>;

// Every process visible in /proc. Processes that vanish while being read are left out.
ProcessTable snapshot_processes();

// The descendants of `root` (not `root` itself) in depth-first order: the search starts from
// root's children and always continues with the last id it has put on its stack. Walking the
// result backwards puts every process after all of its own descendants.
std::vector<std::uint32_t> descendants(const ProcessTable& table, std::uint32_t root);

// The arguments joined with single blanks.
std::string command_line(const ProcessInfo& info);

// SIGKILL to that one process; whether the signal was delivered.
bool kill_single(std::uint32_t pid);

// SIGKILL to the process of `info` only while it is still that process (same start time),
// through a process descriptor so a reused pid is never hit.
bool kill_checked(const ProcessInfo& info);

}  // namespace qb::process
