/*
 * Decides which warm agent host may be released, and runs that decision for the manager.
 * enforce_warm_thread_limit takes one reading of the time and hands the registry, the limit and
 * that time to the shared check. The check counts live hosts with resident_count, and
 * choose_release applies idle_time to each candidate.
 */
#include "core/workspace/manager/warm_pool.h"

#include <algorithm>

#include "core/workspace/manager/manager.h"

namespace qb::workspace::manager {
namespace warm_pool {

std::chrono::seconds idle_time(Clock::time_point last, Clock::time_point now) {
  if (last >= now) return std::chrono::seconds{0};
  return std::chrono::duration_cast<std::chrono::seconds>(now - last);
}

std::size_t resident_count(std::span<const ListedActivity> listed) {
  return static_cast<std::size_t>(std::ranges::count_if(
      listed, [](const ListedActivity& entry) { return entry.activity.any_host_live; }));
}

std::optional<std::size_t> choose_release(std::span<const ListedActivity> listed,
                                          const WorkspaceThreadId& started, Clock::time_point now) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const RuntimeActivity& a = listed[i].activity;
    if (!a.any_host_live || listed[i].thread_id == started) continue;
    if (a.busy || a.has_subagent_hosts) continue;
    // Whole seconds are compared: 599.9 s is cut to 599 and stays, while 600 s qualifies.
    if (idle_time(a.last_activity, now) < kIdleBeforeRelease) continue;
    // A later runtime replaces the choice only when strictly older.
    if (!chosen || a.last_activity < listed[*chosen].activity.last_activity) chosen = i;
  }
  return chosen;
}

}  // namespace warm_pool

boost::asio::awaitable<void> WorkspaceManager::enforce_warm_thread_limit(
    WorkspaceThreadId started_thread_id) {
  // The configured clock lets tests shift the time instead of waiting for hosts to become idle.
  const auto now = options_.clock ? options_.clock() : warm_pool::Clock::now();
  auto enforcing = warm_pool::enforce(runtime_registry_, std::move(started_thread_id),
                                      options_.max_warm_threads, now);
  co_await std::move(enforcing);
}

}  // namespace qb::workspace::manager
