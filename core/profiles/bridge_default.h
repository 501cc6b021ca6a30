#pragma once

// The API kind that the API bridge uses towards the provider when an agent reaches a profile
// through the bridge and no kind was saved for that agent.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qb::profiles {

// Walks the preference list of (agent id, the agent's own API kind) and returns its first entry
// that the profile offers; none when the pair has no list (ids and kinds compare byte for byte)
// or no entry is offered. The order of `offered` does not matter.
std::optional<std::string> default_bridge_api_type(std::span<const std::string> offered,
                                                   std::string_view agent_id,
                                                   std::string_view own_api_type);

}  // namespace qb::profiles
