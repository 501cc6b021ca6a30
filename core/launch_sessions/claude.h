#pragma once

// Claude Code's earlier sessions of a workspace: one transcript per session in
// ~/.claude/projects/<project key>/<session id>.jsonl, titled by its last "ai-title" record
// (searched in the last, then the first 64 KiB), else by the first usable prompt of the session
// in ~/.claude/history.jsonl; times from that history, else the transcript's modified time.
// Read only; never fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/launch_sessions/entry.h"

namespace qb::launch_sessions::claude {

// The title of the last "ai-title" record of the session in one 64 KiB window of the transcript
// (its end, or its start).
std::optional<std::string> transcript_title(const std::filesystem::path& transcript,
                                            std::string_view session_id, bool from_the_end);

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace);

}  // namespace qb::launch_sessions::claude
