#pragma once

// Pi's earlier sessions of a workspace: the session files "*.jsonl" at any depth of
// ~/.pi/agent/sessions whose header names the workspace. Read only; never fails.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/launch_sessions/entry.h"

namespace qb::launch_sessions::pi {

// The sessions of the session files below `root`, listed under `agent_id` (also their source).
std::vector<LaunchSessionEntry> sessions_below(const std::filesystem::path& root,
                                               const std::filesystem::path& workspace,
                                               std::string_view agent_id);

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace);

}  // namespace qb::launch_sessions::pi
