#pragma once
// The warm thread pool: every thread runtime with a live agent host keeps an agent process
// running. After a route start that started a host, the host of the least recently used idle
// runtime is released when more than the soft limit of runtimes keep a live host. At most one
// host is released per check; the thread stays open with its routes and its session, and its next
// start brings a host up again on that session.
//
// The check is written over any registry whose list() yields (thread id, shared runtime) pairs
// and any runtime with activity_summary() and release_idle_host(count), so it can be exercised on
// its own.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/log/log.h"
#include "core/workspace/ids.h"
#include "core/workspace/threads/runtime/runtime.h"

namespace qb::workspace::manager::warm_pool {

using Clock = std::chrono::steady_clock;
using threads::runtime::RuntimeActivity;

inline constexpr std::string_view kLogTarget = "common::workspace::manager::routes";
// A runtime becomes releasable once idle for this many whole seconds.
inline constexpr std::chrono::seconds kIdleBeforeRelease{600};

// One listed runtime as read for the choice.
struct ListedActivity {
  WorkspaceThreadId thread_id;
  RuntimeActivity activity;
};

// Whole seconds from `last` to `now`, rounded down; a last activity after `now` counts as 0.
std::chrono::seconds idle_time(Clock::time_point last, Clock::time_point now);

// The number of listed runtimes with a live host.
std::size_t resident_count(std::span<const ListedActivity> listed);

// The index of the runtime to release: live, not `started`, not busy, without subagent hosts, idle
// for at least kIdleBeforeRelease at `now`, and of those the one with the earliest last activity
// (the first listed on ties). None when no runtime qualifies.
std::optional<std::size_t> choose_release(std::span<const ListedActivity> listed,
                                          const WorkspaceThreadId& started, Clock::time_point now);

// The whole check against `registry` (see the file comment). A registry that cannot list ends it
// without releasing anything; nothing ever fails the caller.
template <class Registry>
boost::asio::awaitable<void> enforce(const Registry& registry, WorkspaceThreadId started,
                                     std::size_t max_warm_threads, Clock::time_point now) {
  auto listing = registry.list();
  auto listed = co_await std::move(listing);
  if (!listed) co_return;  // the registry's owner is gone: nothing is released
  auto read = [&] {
    std::vector<ListedActivity> out;
    out.reserve(listed->size());
    for (const auto& [id, runtime] : *listed) out.push_back({id, runtime->activity_summary()});
    return out;
  };
  const std::size_t resident = resident_count(read());
  if (resident <= max_warm_threads) co_return;

  const std::vector<ListedActivity> summaries = read();
  const auto chosen = choose_release(summaries, started, now);
  if (!chosen) {
    log::write(log::Level::Debug, kLogTarget, "warm thread pool temporarily exceeds its soft limit",
               {{"resident_count", std::to_string(resident)},
                {"max_warm_threads", std::to_string(max_warm_threads)}});
    co_return;
  }
  const auto& runtime = (*listed)[*chosen].second;
  auto releasing = runtime->release_idle_host(summaries[*chosen].activity.prompt_count);
  if (!co_await std::move(releasing)) co_return;
  log::write(log::Level::Info, kLogTarget, "evicted least-recently-used warm thread",
             {{"thread_id", summaries[*chosen].thread_id.as_str()},
              {"resident_count", std::to_string(resident)},
              {"max_warm_threads", std::to_string(max_warm_threads)}});
}

}  // namespace qb::workspace::manager::warm_pool
