#pragma once

// qb-agent's earlier sessions of a workspace: session files in Pi's format at any depth of
// <data directory>/agents/qb-agent/sessions. Read only; never fails.

#include <filesystem>
#include <vector>

#include "core/launch_sessions/entry.h"

namespace qb::launch_sessions::qb_agent {

std::filesystem::path sessions_dir();

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace);

}  // namespace qb::launch_sessions::qb_agent
