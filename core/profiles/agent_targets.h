#pragma once

// The agents that a model profile can serve, in the fixed order and with the names under which
// the tray and the profile summaries show them. Only these eight agents appear; other catalog
// agents (cursor, kiro, qwen-code) never do, and the names here differ from the agent catalog's
// in places ("Codex", "OpenCode").

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/profiles/agent_connection.h"
#include "core/profiles/profile.h"

namespace qb::profiles {

struct TargetAgent {
  std::string_view agent_id;
  std::string_view display_name;
};

// claude, claude-desktop, codex, codex-desktop, gemini, qb-agent, pi, opencode, in this order.
std::span<const TargetAgent> target_agents();

// One agent that can use a profile with a given set of API kinds.
struct AgentTarget {
  std::string agent_id;
  std::string display_name;
  std::string api_kind;  // the kind the agent would use
  bool operator==(const AgentTarget&) const = default;
};

// The table's agents that speak one of `api_kinds`, each with the first kind of its own
// preference order (agent_api_kinds) that is given. Kinds compare exactly; their order and
// repetitions do not matter, and names other than the four API kinds are ignored.
std::vector<AgentTarget> compatible_agents(std::span<const std::string> api_kinds);

// One agent a profile can be launched with, and how it connects (without its bridge models).
struct ProfileLaunchTarget {
  std::string api_type;                      // the kind the agent speaks
  std::optional<std::string> bridge_target;  // the profile's kind behind the bridge, if bridged
  std::string agent_id;
  std::string display_name;
  bool operator==(const ProfileLaunchTarget&) const = default;
};

// The table's agents for which lookup_saved_connection finds a connection, in table order (at
// most eight; empty when the profile serves none). `saved` is passed on unchanged.
std::vector<ProfileLaunchTarget> profile_launch_targets(const ProfileDef& profile,
                                                        const SavedConnections& saved);

}  // namespace qb::profiles
