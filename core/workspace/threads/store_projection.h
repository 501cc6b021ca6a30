#pragma once
// The thread projection: the thread log's events folded, oldest first, into the current state of
// every thread. A projection is a plain value, rebuilt from the whole log on every load; callers
// copy records out of it.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/workspace/ids.h"
#include "core/workspace/store_errors.h"
#include "core/workspace/threads/events.h"

namespace qb::workspace::threads {

enum class ThreadStatus : std::uint8_t { Open, Closed };

// One agent session seen on a thread; observed_at is the observing event's time.
struct ObservedAgentSession {
  std::string agent_id;
  std::optional<std::string> profile_id;
  std::string session_id;
  std::string observed_at;

  friend bool operator==(const ObservedAgentSession&, const ObservedAgentSession&) = default;
};

// Orders host bindings by agent id, then profile id (an absent profile first), byte-wise.
struct HostBindingLess {
  bool operator()(const HostBinding& a, const HostBinding& b) const;
};

struct ThreadRecord {
  WorkspaceThreadId thread_id;
  WorkspaceId workspace_id;
  HostBinding host_binding;
  std::string created_at;
  std::string updated_at;  // the time of the last event that changed the thread
  std::optional<WorkspaceThreadId> parent_thread_id;
  std::optional<std::string> preview_slug;
  std::optional<std::string> first_user_prompt;
  // Sessions per host binding, in arrival order, each session id once per binding.
  std::map<HostBinding, std::vector<ObservedAgentSession>, HostBindingLess> agent_sessions;
  std::map<ThreadAgentId, ThreadAgent> agents;
  std::map<std::string, MultiAgentTurn> turns;
  ThreadStatus status = ThreadStatus::Open;

  friend bool operator==(const ThreadRecord&, const ThreadRecord&) = default;
};

// Every thread by id, in byte order of the ids.
struct ThreadProjection {
  std::map<WorkspaceThreadId, ThreadRecord> threads;

  friend bool operator==(const ThreadProjection&, const ThreadProjection&) = default;
};

// Folds `events` in order into a new projection; the first refused event's error ends the fold.
std::expected<ThreadProjection, ThreadStoreError> project_events(
    const std::vector<ThreadEvent>& events);

// Applies one event. A refused event leaves the projection as it was.
std::expected<void, ThreadStoreError> apply_event(ThreadProjection& projection,
                                                  const ThreadEvent& event);

// The record of the thread with exactly this id, or null.
const ThreadRecord* find_thread(const ThreadProjection& projection,
                                const WorkspaceThreadId& thread_id);

}  // namespace qb::workspace::threads
