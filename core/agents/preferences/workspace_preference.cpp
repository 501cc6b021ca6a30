/*
 * Reads an agent's own workspace from the loaded preferences, giving none instead of a default so
 * that callers can tell nothing was set.
 */
#include "core/agents/preferences/workspace_preference.h"

#include "core/agents/preferences/resolvers.h"

namespace qb::agents::preferences {

std::optional<std::filesystem::path> agent_workspace_preference(const AgentsPrefsFile& prefs,
                                                                std::string_view agent_id) {
  auto it = prefs.agents.find(canonical_agent_id(agent_id));
  if (it == prefs.agents.end()) return std::nullopt;
  const auto& workspace = it->second.workspace;
  // An empty path would otherwise pass as set.
  if (!workspace || workspace->empty()) return std::nullopt;
  return *workspace;
}

}  // namespace qb::agents::preferences
