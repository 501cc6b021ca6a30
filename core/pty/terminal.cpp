#include "core/pty/terminal.h"

#include "core/process/kill.h"
#include "core/process/proc_table.h"

#include <signal.h>

#include <filesystem>
#include <string>

namespace qb::pty {
namespace {

// The session id in /proc/<pid>/stat: the fourth field after the parenthesised command name.
std::optional<pid_t> session_of(const std::filesystem::path& stat_file) {
  const auto stat = process::ProcStat::read(stat_file);
  if (!stat) return std::nullopt;
  return stat->number<pid_t>(6);
}

// SIGKILL to every process of session `sid`, wherever its parent links lead.
void kill_session_members(pid_t sid) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (session_of(it->path() / "stat") == sid)
      ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
}

}  // namespace

std::uint32_t exit_code_of(const process::ExitStatus& status) {
  if (status.code) return static_cast<std::uint32_t>(*status.code);
  if (status.signal) return 128u + static_cast<std::uint32_t>(*status.signal);
  return 1;
}

std::optional<std::uint32_t> PtyChild::process_id() const {
  util::MutexLock lk(mu_);
  return child_.id();
}

std::optional<std::uint32_t> PtyChild::exit_code() const {
  util::MutexLock lk(mu_);
  return exit_code_;
}

std::error_code PtyChild::kill() {
  util::MutexLock lk(mu_);
  // Unreaped, the id is still the child's own (a zombie keeps it), so the tree below it and its
  // session are found through it.
  auto pid = child_.id();
  if (!pid) return {};
  process::kill::kill_tree_now(*pid);
  kill_session_members(static_cast<pid_t>(*pid));
  return child_.start_kill();
}

// Unchecked: not under the lock, since the wait only watches the child's process descriptor,
// which the calls under the lock leave alone.
boost::asio::awaitable<std::error_code> PtyChild::ended() NO_THREAD_SAFETY_ANALYSIS {
  return child_.wait_ended();
}

boost::asio::awaitable<std::expected<std::uint32_t, std::error_code>> PtyChild::wait() {
  if (auto ec = co_await ended()) co_return std::unexpected(ec);
  util::MutexLock lk(mu_);
  auto status = child_.try_wait();
  if (!status) co_return std::unexpected(status.error());
  if (!*status)
    co_return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  exit_code_ = exit_code_of(**status);
  co_return *exit_code_;
}

}  // namespace qb::pty
