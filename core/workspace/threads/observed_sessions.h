#pragma once
// Walks over the agent sessions observed in the threads of one workspace, for resolving a
// session reference (a full session id or its 8-character short form) and for listing the
// agents that have observed sessions. Threads are visited in id order; a thread of another
// workspace (ids compared byte for byte), or a closed one unless `include_closed`, is skipped
// without looking at its sessions. Nothing is de-duplicated here: the callers collect into sets.

#include <functional>
#include <string>
#include <string_view>

#include "core/workspace/threads/store_projection.h"

namespace qb::workspace::threads {

// Calls `yield` with the session id of every session observed under exactly `binding` (same
// agent id; profile ids both absent or equal) whose id equals `reference` or whose first 8
// characters (Unicode scalar values; the whole id when shorter) equal it.
void matching_session_ids(const ThreadProjection& threads, const WorkspaceId& workspace_id,
                          bool include_closed, const HostBinding& binding,
                          std::string_view reference,
                          const std::function<void(const std::string&)>& yield);

// Calls `yield` with the agent id of every host binding that has observed sessions, in binding
// order within each thread.
void observed_agent_ids(const ThreadProjection& threads, const WorkspaceId& workspace_id,
                        bool include_closed, const std::function<void(const std::string&)>& yield);

}  // namespace qb::workspace::threads
