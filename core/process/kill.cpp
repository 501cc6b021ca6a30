#include "core/process/kill.h"

#include <signal.h>
#include <unistd.h>

#include <unordered_set>

#include "core/process/proc_table.h"

namespace qb::process::kill {

std::size_t kill_tree_now(std::uint32_t pid) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto group = -static_cast<pid_t>(pid);
  // Freeze the group, then freeze every descendant found through the parent links until a
  // fresh look finds none that is new (a few rounds at most, since frozen processes cannot fork).
  ::kill(group, SIGSTOP);
  ::kill(static_cast<pid_t>(pid), SIGSTOP);
  std::vector<std::uint32_t> tree;
  std::unordered_set<std::uint32_t> seen;
  for (int round = 0; round < 8; ++round) {
    bool fresh = false;
    for (auto d : descendants(snapshot_processes(), pid)) {
      if (d == self || !seen.insert(d).second) continue;
      ::kill(static_cast<pid_t>(d), SIGSTOP);
      tree.push_back(d);
      fresh = true;
    }
    if (!fresh) break;
  }
  std::size_t signalled = ::kill(group, SIGKILL) == 0 ? 1 : 0;
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (kill_single(*it)) ++signalled;
  }
  return signalled;
}

boost::asio::awaitable<std::error_code> kill_process_tree(
    std::optional<std::uint32_t> pid, Child& child,
    std::chrono::steady_clock::duration reap_limit) {
  if (pid) {
    if (child.id()) {
      kill_tree_now(*pid);
    } else {
      // Reaped already: the number may now name an unrelated process, which must be neither
      // frozen nor searched for descendants. Only the group is signalled; a process group id is
      // not handed out again while any member of the group lives.
      ::kill(-static_cast<pid_t>(*pid), SIGKILL);
    }
  }
  auto exited = child.try_wait();
  if (!exited) co_return exited.error();
  if (!*exited) {
    if (auto ec = child.start_kill()) co_return ec;
  }
  auto reaped = co_await child.wait_for(reap_limit);
  if (reaped && !*reaped) co_return std::make_error_code(std::errc::timed_out);
  co_return std::error_code();
}

}  // namespace qb::process::kill
