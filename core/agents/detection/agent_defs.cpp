/*
 * Copies what detection needs from the embedded agent catalog into self-contained values. Single
 * lookup and full listing both convert through info_of, so an agent reads the same either way.
 */
#include "core/agents/detection/agent_defs.h"

#include <algorithm>

#include "core/resources/agents.h"

namespace qb::agents::detection {

namespace {

DefinitionInfo info_of(const resources::AgentDef& def) {
  DefinitionInfo info;
  info.id = def.id;
  info.launch_command = def.pty.command_for(resources::kBuildPlatform);
  info.direct_only = def.direct_only;
  info.platforms = def.platforms;
  return info;
}

}  // namespace

std::optional<DefinitionInfo> definition_info(std::string_view agent_id) {
  const resources::AgentDef* def = resources::agent_def(agent_id);
  if (def == nullptr) return std::nullopt;
  return info_of(*def);
}

std::vector<DefinitionInfo> definition_infos() {
  std::vector<DefinitionInfo> out;
  for (const auto& def : resources::agent_defs()) out.push_back(info_of(def));
  return out;
}

// The name must match exactly: an empty list accepts "linux", a list holding only "windows"
// rejects it.
bool supports_platform(const DefinitionInfo& def, std::string_view platform) {
  return def.platforms.empty() || std::ranges::find(def.platforms, platform) != def.platforms.end();
}

}  // namespace qb::agents::detection
