/*
 * Creates thread agents and converts them and their status to and from JSON. Writing and reading
 * an agent both follow the Describe table in the header, so a new field needs an entry there to be
 * stored. Status names exist twice, in status_text and in the Describe table used for reading, and
 * the two must agree. Read errors are reduced to their message text.
 */
#include "core/workspace/threads/thread_agent.h"

#include <utility>

#include "core/workspace/event_head.h"

namespace qb::workspace::threads {

std::string_view status_text(ThreadAgentStatus status) {
  switch (status) {
    case ThreadAgentStatus::Ready:
      return "ready";
    case ThreadAgentStatus::Running:
      return "running";
    case ThreadAgentStatus::Completed:
      return "completed";
    case ThreadAgentStatus::Error:
      return "error";
  }
  // Reached only when status holds a number outside the four enumerators, for example after a
  // cast.
  return "ready";
}

json::Json to_value(ThreadAgentStatus status) {
  return std::string(status_text(status));
}

std::expected<ThreadAgentStatus, std::string> deserialize_thread_agent_status(
    const json::Json& value) {
  auto read = json::from_json_nested<ThreadAgentStatus>(value);
  if (!read) return std::unexpected(read.error().message());
  return *read;
}

ThreadAgent ThreadAgent::create(ThreadAgentId id, std::string turn_id, std::string name,
                                std::string agent_id, std::optional<std::string> profile_id,
                                std::string branch, std::string worktree,
                                std::optional<std::string> task) {
  // The clock is read once so that both stamps are equal. The copy into created_at has to come
  // before the move into updated_at.
  std::string now = now_rfc3339();
  ThreadAgent agent;
  agent.id = std::move(id);
  agent.turn_id = std::move(turn_id);
  agent.name = std::move(name);
  agent.agent_id = std::move(agent_id);
  agent.profile_id = std::move(profile_id);
  agent.status = ThreadAgentStatus::Ready;
  agent.branch = std::move(branch);
  agent.worktree = std::move(worktree);
  agent.task = std::move(task);
  agent.created_at = now;
  agent.updated_at = std::move(now);
  return agent;
}

std::string ThreadAgent::serialize() const {
  return json::write_record_compact(*this);
}

json::Json ThreadAgent::to_value() const {
  return json::to_json(*this);
}

std::expected<ThreadAgent, std::string> ThreadAgent::deserialize(const json::Json& value) {
  auto read = json::from_json_nested<ThreadAgent>(value);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

}  // namespace qb::workspace::threads
