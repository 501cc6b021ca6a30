/*
 * Collects Pi sessions by walking a folder tree of JSONL files and keeping those whose header
 * read_session_header accepts for the workspace. The walk takes its root and agent id as
 * parameters, so other agents that use the same file format can share it.
 */
#include "core/launch_sessions/pi.h"

#include "core/launch_sessions/session_files.h"
#include "core/launch_sessions/session_header.h"

namespace qb::launch_sessions::pi {

std::vector<LaunchSessionEntry> sessions_below(const std::filesystem::path& root,
                                               const std::filesystem::path& workspace,
                                               std::string_view agent_id) {
  std::vector<LaunchSessionEntry> out;
  walk_jsonl_files(root, [&](const std::filesystem::path& file) {
    // The id is passed twice because it serves as both the agent and the source of the entry.
    if (auto entry = read_session_header(file, workspace, agent_id, agent_id)) {
      out.push_back(std::move(*entry));
    }
  });
  return out;
}

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace) {
  const auto home = agents_home();
  if (!home) return {};
  return sessions_below(*home / ".pi" / "agent" / "sessions", workspace, "pi");
}

}  // namespace qb::launch_sessions::pi
