/*
 * Filters the threads of a projection by workspace and status, then hands session ids or agent ids
 * from the remaining ones to a callback, one call per hit.
 */
#include "core/workspace/threads/observed_sessions.h"

#include "core/launch_sessions/rules.h"

namespace qb::workspace::threads {

namespace {

// Both walks share this filter, so they agree on which threads count.
template <class F>
void for_each_kept_thread(const ThreadProjection& threads, const WorkspaceId& workspace_id,
                          bool include_closed, F&& visit) {
  for (const auto& [id, record] : threads.threads) {
    if (record.workspace_id != workspace_id) continue;
    if (!include_closed && record.status == ThreadStatus::Closed) continue;
    visit(record);
  }
}

}  // namespace

void matching_session_ids(const ThreadProjection& threads, const WorkspaceId& workspace_id,
                          bool include_closed, const HostBinding& binding,
                          std::string_view reference,
                          const std::function<void(const std::string&)>& yield) {
  for_each_kept_thread(threads, workspace_id, include_closed, [&](const ThreadRecord& record) {
    const auto sessions = record.agent_sessions.find(binding);
    if (sessions == record.agent_sessions.end()) return;
    for (const auto& session : sessions->second) {
      // One condition covers both forms, so a session whose id is its own short form, such as
      // "short", is yielded once, not twice.
      if (session.session_id == reference ||
          launch_sessions::short_id(session.session_id) == reference) {
        yield(session.session_id);
      }
    }
  });
}

void observed_agent_ids(const ThreadProjection& threads, const WorkspaceId& workspace_id,
                        bool include_closed, const std::function<void(const std::string&)>& yield) {
  for_each_kept_thread(threads, workspace_id, include_closed, [&](const ThreadRecord& record) {
    // Yields once per binding without checking its session list, so an agent bound with and
    // without a profile is reported twice.
    for (const auto& [binding, sessions] : record.agent_sessions) yield(binding.agent_id);
  });
}

}  // namespace qb::workspace::threads
