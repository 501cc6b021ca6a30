#pragma once

// The agents runtime document: one record per live thread runtime, as GET /api/agents/runtime
// answers it and the agents runtime socket sends it.

#include <vector>

#include "core/json/json.h"
#include "core/workspace/manager/runtime_listing.h"

namespace qb::server::api::runtime {

// One object per view, in the views' order, with the keys "thread_id", "channel_kind",
// "chat_id", "attached_routes", "cli_kind", "profile", "profile_label", "session_id",
// "workspace", "busy", "failed", "started_at" (always 0), "agent_name", "agent_title",
// "agent_version", "multi_agent_turns" and "subagents"; absent optional values are null (the host
// agent and the folder are always texts). A runtime
// without a route has channel kind "workspace" and its thread id as chat id. Reads the profile
// labels: blocking.
json::Json agents_runtime_payload(const std::vector<workspace::manager::ThreadRuntimeView>& views);

}  // namespace qb::server::api::runtime
