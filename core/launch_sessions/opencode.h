#pragma once

// OpenCode's earlier sessions of workspaces: the unarchived rows of its database
// ~/.local/share/opencode/opencode.db (read-only); when that cannot be used, the JSON array that
// `opencode session list --format json` prints, run with the child environment and a time
// limit. Read only; never fails.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/launch_sessions/entry.h"

namespace qb::launch_sessions::opencode {

// How long the session list command may run before it is killed.
inline constexpr std::chrono::seconds kListCommandTimeout{20};

std::filesystem::path database_path();

// The database form: none when the database cannot be used.
std::optional<std::vector<LaunchSessionEntry>> query_sessions(
    std::span<const std::filesystem::path> workspaces);

// The sessions of the command's output that belong to one of the workspaces, in array order.
std::vector<LaunchSessionEntry> parse_session_list(
    std::string_view output, std::span<const std::filesystem::path> workspaces);

std::vector<LaunchSessionEntry> sessions_for_workspace(
    std::span<const std::filesystem::path> workspaces);

}  // namespace qb::launch_sessions::opencode
