/*
 * Lists qb-agent's sessions by giving Pi's reader a different root folder and agent id, so a
 * change to pi::sessions_below affects this agent too.
 */
#include "core/launch_sessions/qb_agent.h"

#include "core/config/paths.h"
#include "core/launch_sessions/pi.h"

namespace qb::launch_sessions::qb_agent {

std::filesystem::path sessions_dir() {
  return config::data_dir() / "agents" / "qb-agent" / "sessions";
}

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace) {
  return pi::sessions_below(sessions_dir(), workspace, "qb-agent");
}

}  // namespace qb::launch_sessions::qb_agent
