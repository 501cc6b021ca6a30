/*
 * Matches one fixed agent table against a profile in two ways. compatible_agents looks only at the
 * API kinds it is given, while profile_launch_targets asks lookup_saved_connection and so takes
 * saved bridges into account.
 */
#include "core/profiles/agent_targets.h"

#include <algorithm>
#include <array>

namespace qb::profiles {
namespace {

constexpr std::array<TargetAgent, 8> kTargetAgents{{
    {"claude", "Claude Code"},
    {"claude-desktop", "Claude Desktop"},
    {"codex", "Codex"},
    {"codex-desktop", "ChatGPT Desktop (Codex)"},
    {"gemini", "Gemini CLI"},
    {"qb-agent", "Quillbay Agent"},
    {"pi", "Pi"},
    {"opencode", "OpenCode"},
}};

}  // namespace

std::span<const TargetAgent> target_agents() {
  return kTargetAgents;
}

std::vector<AgentTarget> compatible_agents(std::span<const std::string> api_kinds) {
  std::vector<AgentTarget> out;
  for (const TargetAgent& row : kTargetAgents) {
    // Walks the agent's own preference order, so opencode given "anthropic" and "openai-responses"
    // gets "openai-responses"; the break limits each agent to one entry.
    for (const std::string& kind : agent_api_kinds(row.agent_id)) {
      if (std::ranges::find(api_kinds, kind) == api_kinds.end()) continue;
      out.push_back({std::string(row.agent_id), std::string(row.display_name), kind});
      break;
    }
  }
  return out;
}

std::vector<ProfileLaunchTarget> profile_launch_targets(const ProfileDef& profile,
                                                        const SavedConnections& saved) {
  std::vector<ProfileLaunchTarget> out;
  for (const TargetAgent& row : kTargetAgents) {
    auto connection = lookup_saved_connection(profile, row.agent_id, saved);
    if (!connection) continue;
    // The connection is local to this pass, so its strings can be moved out; its bridge models are
    // dropped.
    out.push_back({std::move(connection->api_type), std::move(connection->bridge_target),
                   std::string(row.agent_id), std::string(row.display_name)});
  }
  return out;
}

}  // namespace qb::profiles
