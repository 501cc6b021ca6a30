/*
 * Marks as failed the agents that one snapshot shows as running. The first pass just collects
 * their ids and lets the snapshot go; the second sends one error event per id and awaits it before
 * the next, so the records follow the id order.
 */
#include "core/workspace/threads/runtime/subagents.h"

#include <utility>

#include "core/workspace/threads/runtime/events.h"
#include "core/workspace/threads/runtime/runtime.h"

namespace qb::workspace::threads::runtime::subagents {

boost::asio::awaitable<std::expected<std::vector<ThreadAgent>, std::string>>
recover_interrupted_subagents(const runtime::ThreadRuntimeHandle& runtime) {
  std::vector<ThreadAgentId> running;
  {
    ThreadRecord snapshot = runtime->thread_snapshot();
    if (snapshot.status == ThreadStatus::Closed) co_return std::vector<ThreadAgent>{};
    // The map keeps its agents in byte order of their ids.
    for (const auto& [id, agent] : snapshot.agents) {
      if (agent.status == ThreadAgentStatus::Running) running.push_back(id);
    }
  }

  std::vector<ThreadAgent> recovered;
  for (const auto& id : running) {
    auto changed = co_await runtime::events::handle_runtime_event(
        runtime, id, ThreadAgentStatus::Error, std::string(kInterruptedText), std::nullopt);
    // Agents recorded before this failure stay recorded, though the caller gets just the message
    // and not their list.
    if (!changed) co_return std::unexpected(std::move(changed.error().text));
    if (*changed) recovered.push_back(std::move(**changed));
  }
  co_return recovered;
}

}  // namespace qb::workspace::threads::runtime::subagents
