#pragma once

// The lists that the status sockets send (and the matching GET endpoints answer): the PTY
// sessions, the channel plugin instances and the warm thread runtimes, each as one
// compact JSON array of objects whose keys come in a fixed order. Absent optional texts are
// written as null; no key is ever left out.

#include <string>
#include <vector>

#include "core/channels/monitor/monitor.h"
#include "core/json/json.h"
#include "core/pty/manager.h"
#include "core/workspace/manager/runtime_listing.h"

namespace qb::server::ws::domains {

// {"session_id","tool","status","created_at","project_path","profile_id","profile_label",
//  "launch_target","tmux_session"}
json::Json session_list_item(const pty::SessionListEntry& entry);
json::Json sessions_payload(const std::vector<pty::SessionListEntry>& entries);

json::Json channels_payload(const std::vector<channels::monitor::ChannelRuntime>& runtimes);

// One AgentRuntime of 17 keys. Reads the profile store for "profile_label" (blocking file work).
json::Json agent_runtime_entry(const workspace::manager::ThreadRuntimeView& view);
// Every view in order, each with agent_runtime_entry.
json::Json agents_runtime_payload(const std::vector<workspace::manager::ThreadRuntimeView>& views);

}  // namespace qb::server::ws::domains
