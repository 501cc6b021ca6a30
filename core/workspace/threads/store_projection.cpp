/*
 * Folds thread events into the current state of the threads. apply_event picks a handler by event
 * kind: a creation adds a record, and the other kinds look up their thread and are refused if it
 * is missing, except closings that do not close. Refusals are decided before the first write,
 * which is what leaves the projection unchanged by them. Times are taken from the events, not from
 * a clock, so the same events fold to the same state again.
 */
#include "core/workspace/threads/store_projection.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/util/overloaded.h"

namespace qb::workspace::threads {
namespace {

using util::Overloaded;

using Error = ThreadStoreError;
using Result = std::expected<void, Error>;

std::unexpected<Error> unknown_thread(const WorkspaceThreadId& id) {
  return std::unexpected(Error{Error::UnknownThread{id}});
}

// Closing reasons of a web session that only ended its connection, not the thread.
bool closes_thread(const std::optional<std::string>& reason) {
  // No reason at all leaves the thread open, whereas an empty string closes it, since it equals
  // neither of the two texts.
  return reason && *reason != "web idle timeout" && *reason != "web resume aborted";
}

Result apply_created(ThreadProjection& p, const ThreadEvent::Created& e) {
  if (p.threads.contains(e.thread_id)) {
    return std::unexpected(Error{Error::DuplicateThread{e.thread_id}});
  }
  ThreadRecord record;
  record.thread_id = e.thread_id;
  record.workspace_id = e.workspace_id;
  record.host_binding = e.host_binding;
  record.created_at = e.occurred_at;
  record.updated_at = e.occurred_at;
  record.parent_thread_id = e.parent_thread_id;
  record.preview_slug = e.preview_slug;
  p.threads.emplace(e.thread_id, std::move(record));
  return {};
}

// Shared lookup for the events that need an existing thread. `change` edits the record in place
// and its result becomes the event's result, so a change that can refuse must do so before it
// writes.
Result apply_to_thread(ThreadProjection& p, const ThreadEventHead& head, auto change) {
  auto it = p.threads.find(head.thread_id);
  if (it == p.threads.end()) return unknown_thread(head.thread_id);
  return change(it->second);
}

// A turn's status from the current statuses of the agents it lists: error over running over
// all-completed; ready otherwise (also when none of its agents is known).
ThreadAgentStatus aggregate_turn_status(const MultiAgentTurn& turn,
                                        const std::map<ThreadAgentId, ThreadAgent>& agents) {
  // all_completed starts true and would stay so over no agents, so `any` is what turns an empty or
  // wholly unknown list into ready.
  bool any = false, error = false, running = false, all_completed = true;
  for (const auto& id : turn.agents) {
    auto it = agents.find(id);
    if (it == agents.end()) continue;
    any = true;
    ThreadAgentStatus s = it->second.status;
    error = error || s == ThreadAgentStatus::Error;
    running = running || s == ThreadAgentStatus::Running;
    all_completed = all_completed && s == ThreadAgentStatus::Completed;
  }
  if (error) return ThreadAgentStatus::Error;
  if (running) return ThreadAgentStatus::Running;
  // Completed next to Ready sets neither error nor running, but all_completed is false, so the
  // turn falls through to ready.
  if (any && all_completed) return ThreadAgentStatus::Completed;
  return ThreadAgentStatus::Ready;
}

void apply_status_change(ThreadRecord& thread, ThreadAgent& agent,
                         const ThreadEvent::ThreadAgentStatusChanged& e) {
  agent.status = e.status;
  // An absent session id keeps the one already known, while the error and report below are
  // overwritten even by absent values: a plain Completed after an Error clears the old error text.
  if (e.session_id) agent.session_id = e.session_id;
  agent.last_error = e.last_error;
  agent.report = e.report;
  agent.updated_at = e.occurred_at;
  // The agent's new status must be in place by now, because `agent` is an element of
  // thread.agents, which the aggregate reads. An agent whose turn is not in the record changes
  // without touching a turn.
  if (auto turn = thread.turns.find(agent.turn_id); turn != thread.turns.end()) {
    turn->second.status = aggregate_turn_status(turn->second, thread.agents);
    turn->second.updated_at = e.occurred_at;
  }
  thread.updated_at = e.occurred_at;
}

}  // namespace

bool HostBindingLess::operator()(const HostBinding& a, const HostBinding& b) const {
  // std::string compares its bytes as unsigned; an absent optional orders first.
  return std::tie(a.agent_id, a.profile_id) < std::tie(b.agent_id, b.profile_id);
}

std::expected<void, ThreadStoreError> apply_event(ThreadProjection& p, const ThreadEvent& event) {
  return std::visit(
      Overloaded{[&](const ThreadEvent::Created& e) { return apply_created(p, e); },
                 [&](const ThreadEvent::FirstUserPromptSet& e) {
                   return apply_to_thread(p, e, [&](ThreadRecord& t) -> Result {
                     if (!t.first_user_prompt) t.first_user_prompt = e.prompt;
                     t.updated_at = e.occurred_at;
                     return {};
                   });
                 },
                 [&](const ThreadEvent::HostChanged& e) {
                   return apply_to_thread(p, e, [&](ThreadRecord& t) -> Result {
                     t.host_binding = e.host_binding;
                     t.updated_at = e.occurred_at;
                     return {};
                   });
                 },
                 [&](const ThreadEvent::AgentSessionObserved& e) {
                   return apply_to_thread(p, e, [&](ThreadRecord& t) -> Result {
                     // This may create an empty list for a new binding, but then the search below
                     // finds nothing and a session is added, so no key is left without sessions.
                     auto& sessions = t.agent_sessions[HostBinding{e.agent_id, e.profile_id}];
                     bool seen = std::ranges::any_of(
                         sessions, [&](const auto& s) { return s.session_id == e.session_id; });
                     // A repeat returns before the stamp: the first observed_at stays and
                     // updated_at does not move.
                     if (seen) return {};
                     sessions.push_back({e.agent_id, e.profile_id, e.session_id, e.occurred_at});
                     t.updated_at = e.occurred_at;
                     return {};
                   });
                 },
                 [&](const ThreadEvent::MultiAgentTurnInitialized& e) {
                   return apply_to_thread(p, e, [&](ThreadRecord& t) -> Result {
                     t.turns.insert_or_assign(e.turn.id, e.turn);
                     // Agents of an earlier turn with this id that the new event does not name
                     // stay in the map.
                     for (const auto& agent : e.agents) t.agents.insert_or_assign(agent.id, agent);
                     t.updated_at = e.occurred_at;
                     return {};
                   });
                 },
                 [&](const ThreadEvent::ThreadAgentStatusChanged& e) {
                   return apply_to_thread(p, e, [&](ThreadRecord& t) -> Result {
                     auto agent = t.agents.find(e.agent_id);
                     if (agent == t.agents.end()) {
                       return std::unexpected(Error{Error::UnknownThreadAgent{e.agent_id}});
                     }
                     apply_status_change(t, agent->second, e);
                     return {};
                   });
                 },
                 [&](const ThreadEvent::Closed& e) -> Result {
                   // Decided before the lookup, so a closing that does not close is accepted even
                   // for an unknown thread.
                   if (!closes_thread(e.reason)) return {};
                   return apply_to_thread(p, e, [&](ThreadRecord& t) -> Result {
                     t.status = ThreadStatus::Closed;
                     t.updated_at = e.occurred_at;
                     return {};
                   });
                 }},
      event.kind);
}

std::expected<ThreadProjection, ThreadStoreError> project_events(
    const std::vector<ThreadEvent>& events) {
  ThreadProjection projection;
  for (const auto& event : events) {
    if (auto applied = apply_event(projection, event); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return projection;
}

const ThreadRecord* find_thread(const ThreadProjection& projection,
                                const WorkspaceThreadId& thread_id) {
  auto it = projection.threads.find(thread_id);
  return it == projection.threads.end() ? nullptr : &it->second;
}

}  // namespace qb::workspace::threads
