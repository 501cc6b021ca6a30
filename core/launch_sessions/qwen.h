#pragma once

// Qwen Code's earlier sessions of a workspace, from two layouts under ~/.qwen: the transcripts
// "*.jsonl" of projects/<project key>/chats (first line: "sessionId", "timestamp" and the first
// user message), then the chat files "session-*.json" / "*.jsonl" of tmp/<SHA-256 of the
// workspace text>/chats. A session in both keeps its projects entry. Read only; never fails.

#include <filesystem>
#include <vector>

#include "core/launch_sessions/entry.h"

namespace qb::launch_sessions::qwen {

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace);

}  // namespace qb::launch_sessions::qwen
