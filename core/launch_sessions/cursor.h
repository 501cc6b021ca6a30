#pragma once

// The Cursor agent's earlier sessions of a workspace: every "*.jsonl" transcript at any depth of
// ~/.cursor/projects/<Cursor project key>/agent-transcripts, named by its session id and titled
// by its first line when that is the user's message. Read only; never fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/launch_sessions/entry.h"

namespace qb::launch_sessions::cursor {

// The workspace text without its leading "/" characters, through the project-key rule.
std::string cursor_project_key(const std::filesystem::path& workspace);

// The text between "<user_query>" and "</user_query>" (trimmed) when the trimmed text is wrapped
// in them, else the trimmed text; then the title rule.
std::optional<std::string> query_title(std::string_view text);

// The title of a transcript's first line when its "role" is "user".
std::optional<std::string> transcript_title(const std::filesystem::path& transcript);

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace);

}  // namespace qb::launch_sessions::cursor
