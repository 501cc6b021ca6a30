/*
 * Looks up the workspace stored for one agent in preferences the caller has already loaded.
 */
#include "core/agent_state/workspace_preference.h"

#include "core/agent_state/resolvers.h"

namespace qb::agent_state {

std::optional<std::filesystem::path> agent_workspace_preference(const AgentsPrefsFile& prefs,
                                                                std::string_view agent_id) {
  auto it = prefs.agents.find(canonical_agent_id(agent_id));
  if (it == prefs.agents.end()) return std::nullopt;
  const auto& workspace = it->second.workspace;
  // A stored empty path counts as no preference, so a returned path is never empty.
  if (!workspace || workspace->empty()) return std::nullopt;
  return *workspace;
}

}  // namespace qb::agent_state
