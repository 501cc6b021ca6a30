/*
 * Derives the ids of every event from the thread number alone, so the phases of one thread agree
 * with each other without any shared state. The writer goes through the phases in its outer loop
 * and the threads in its inner one. A thread's creation therefore comes before its other events,
 * and its two agents are introduced in phase 3 before phases 4 to 9 change their status.
 */
#pragma once
// A synthetic workspace-threads.jsonl for the benchmarks: each thread gets ten events (created,
// first prompt, an observed session, a two-agent turn and six agent status changes), written
// round-robin over the threads so the log interleaves them as a busy daemon would.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/workspace/threads/events.h"

namespace qb::bench {

using namespace qb::workspace;
using namespace qb::workspace::threads;

// Tied to the switch in thread_log_event: a larger value only adds more status changes, as higher
// phases fall into its default case.
constexpr int kEventsPerThread = 10;

// The event of `phase` (0..9) of thread number `n`.
inline qb::workspace::threads::ThreadEvent thread_log_event(std::size_t n, int phase) {
  const WorkspaceThreadId id(fmt::format("wt_{:032x}", n));
  const ThreadAgentId a1(fmt::format("ta_{:08x}_1", n));
  const ThreadAgentId a2(fmt::format("ta_{:08x}_2", n));
  const std::string turn = fmt::format("mat_{:032x}", n);
  switch (phase) {
    case 0:
      // Threads share 50 workspaces: threads 1 and 51 both get number 1.
      return ThreadEvent::created(id, WorkspaceId(fmt::format("ws_{:032x}", n % 50)), {}, {},
                                  HostBinding{"codex", std::string("p1")});
    case 1:
      return ThreadEvent::first_user_prompt_set(
          id, "Please fix the failing build in core/config and run the tests again, thread " +
                  std::to_string(n));
    case 2:
      return ThreadEvent::agent_session_observed(id, "codex", std::string("p1"),
                                                 fmt::format("session-{:016x}", n));
    case 3: {
      auto agent = [&](const ThreadAgentId& aid, const char* name) {
        return ThreadAgent::create(aid, turn, name, "claude-code", {}, "qb/" + aid.as_str(),
                                   "/home/dev/worktrees/" + aid.as_str(),
                                   std::string("Review the settings loader and report findings"));
      };
      return ThreadEvent::multi_agent_turn_initialized(
          id, MultiAgentTurn::create(turn, MultiAgentTurnMode::Parallel, {a1, a2}),
          {agent(a1, "reviewer"), agent(a2, "tester")});
    }
    // Even phases are for the first agent and odd ones for the second. The first is Running in 4
    // and 6 and Completed in 8, the second Running in 5 and 7 and Completed in 9; only the
    // Completed events carry a result.
    default: {
      const bool first = phase % 2 == 0;
      const bool done = phase >= 8;
      return ThreadEvent::thread_agent_status_changed(
          id, first ? a1 : a2, done ? ThreadAgentStatus::Completed : ThreadAgentStatus::Running,
          fmt::format("sub-session-{:x}-{}", n, phase), {},
          done ? std::optional<qb::json::Json>(qb::json::Json{{"summary", "all tests pass"}})
               : std::nullopt);
    }
  }
}

inline void write_thread_log(const std::filesystem::path& path, std::size_t lines) {
  // Rounds down to whole threads: 25 lines give 2 threads and 20 events. Below ten lines there is
  // one thread, and the `written` test cuts its events short, so 4 lines stop after phase 3.
  const std::size_t threads = std::max<std::size_t>(1, lines / kEventsPerThread);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::size_t written = 0;
  for (int phase = 0; phase < kEventsPerThread && written < lines; ++phase) {
    for (std::size_t n = 0; n < threads && written < lines; ++n, ++written) {
      out << thread_log_event(n, phase).serialize() << '\n';
    }
  }
}

}  // namespace qb::bench
