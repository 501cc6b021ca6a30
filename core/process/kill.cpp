#include "core/process/kill.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_set>

#include "core/process/proc_table.h"
#include "core/rt/time.h"

namespace qb::process::kill {

namespace {

// The processes of a frozen tree other than its root.
struct FrozenTree {
  std::vector<std::uint32_t> descendants;  // in the order found: parents before children
  std::vector<std::uint32_t> group_only;   // members of the root's group that descend from it not
};

// Freezes the group `pid`, then every descendant found through the parent links until a fresh
// look finds none that is new (a few rounds at most, since frozen processes cannot fork).
FrozenTree freeze_tree(std::uint32_t pid) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  ::kill(-static_cast<pid_t>(pid), SIGSTOP);
  ::kill(static_cast<pid_t>(pid), SIGSTOP);
  FrozenTree tree;
  std::unordered_set<std::uint32_t> seen;
  ProcessTable table;
  for (int round = 0; round < 8; ++round) {
    table = snapshot_processes();
    bool fresh = false;
    for (auto d : descendants(table, pid)) {
      if (d == self || !seen.insert(d).second) continue;
      ::kill(static_cast<pid_t>(d), SIGSTOP);
      tree.descendants.push_back(d);
      fresh = true;
    }
    if (!fresh) break;
  }
  for (const auto& [member, info] : table) {
    if (info.pgid == pid && member != pid && member != self && !seen.contains(member))
      tree.group_only.push_back(member);
  }
  return tree;
}

// SIGKILL to the group `pid` and to the frozen descendants, children before their parents.
std::size_t kill_frozen(std::uint32_t pid, const FrozenTree& tree) {
  std::size_t signalled = ::kill(-static_cast<pid_t>(pid), SIGKILL) == 0 ? 1 : 0;
  for (auto it = tree.descendants.rbegin(); it != tree.descendants.rend(); ++it) {
    if (kill_single(*it)) ++signalled;
  }
  return signalled;
}

// Process descriptors of the processes of `tree`, opened while they are frozen, so that each
// names its own process even after it has been reaped and its id handed out again. A process
// that is already gone has none.
std::vector<Pipe> watch_tree(const boost::asio::any_io_executor& ex, const FrozenTree& tree) {
  std::vector<Pipe> watched;
  for (const auto* list : {&tree.descendants, &tree.group_only}) {
    for (auto pid : *list) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
      if (fd >= 0) watched.emplace_back(ex, fd);
    }
  }
  return watched;
}

// Kills and reaps `child` (also when it has ended already), within `reap_limit`.
boost::asio::awaitable<std::error_code> reap(Child& child,
                                             std::chrono::steady_clock::duration reap_limit) {
  auto exited = child.try_wait();
  if (!exited) co_return exited.error();
  if (!*exited) {
    if (auto ec = child.start_kill()) co_return ec;
  }
  auto reaped = co_await child.wait_for(reap_limit);
  if (reaped && !*reaped) co_return std::make_error_code(std::errc::timed_out);
  co_return std::error_code();
}

// The group of a reaped child only: its number may now name an unrelated process, which must be
// neither frozen nor searched for descendants, while a process group id is not handed out again
// while any member of the group lives.
void kill_group_of_reaped(std::uint32_t pid) {
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
}

// Whether the process of `fd` has ended (a zombie counts as ended), without waiting.
bool has_ended(Pipe& fd) {
  pollfd ready{fd.native_handle(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
}

// Until the process of `fd` has ended.
boost::asio::awaitable<void> ended(Pipe& fd) {
  co_await fd.async_wait(Pipe::wait_read, boost::asio::use_awaitable);
}

}  // namespace

WindowsCommand windows_taskkill_command(std::uint32_t pid) {
  return {"taskkill", {"/PID", std::to_string(pid), "/T", "/F"}, kCreateNoWindow};
}

std::size_t kill_tree_now(std::uint32_t pid) {
  return kill_frozen(pid, freeze_tree(pid));
}

boost::asio::awaitable<std::error_code> kill_process_tree(
    std::optional<std::uint32_t> pid, Child& child,
    std::chrono::steady_clock::duration reap_limit) {
  if (pid) {
    if (child.id()) {
      kill_tree_now(*pid);
    } else {
      kill_group_of_reaped(*pid);
    }
  }
  co_return co_await reap(child, reap_limit);
}

boost::asio::awaitable<std::error_code> kill_process_tree_and_wait(
    std::optional<std::uint32_t> pid, Child& child, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Pipe> watched;
  if (pid) {
    if (child.id()) {
      const auto tree = freeze_tree(*pid);
      watched = watch_tree(co_await boost::asio::this_coro::executor, tree);
      kill_frozen(*pid, tree);
    } else {
      kill_group_of_reaped(*pid);
    }
  }
  const auto reaped = co_await reap(child, limit);
  if (reaped) co_return reaped;
  for (auto& fd : watched) {
    if (has_ended(fd)) continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) co_return std::make_error_code(std::errc::timed_out);
    // (g++ 12 miscompiles some co_await expressions inside conditions; keep them out.)
    const auto in_time = co_await rt::with_timeout(left, ended(fd));
    if (!in_time) co_return std::make_error_code(std::errc::timed_out);
  }
  co_return std::error_code();
}

}  // namespace qb::process::kill
