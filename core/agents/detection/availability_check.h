#pragma once

// Is an agent available, and which executable is to be used? Combines the user's executable
// preference, the cached detection, the runtime mode's selection and, as the caller's policy
// asks, a fresh scan of that one agent (which also refreshes agents.detected.json).
//
// Nothing is ever installed here: an agent without an executable is reported with no selection.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "core/agents/detection/availability.h"
#include "core/agents/detection/catalog.h"
#include "core/agents/detection/scan.h"

namespace qb::agents::detection {

// When the check scans the agent.
enum class ScanPolicy {
  CacheOnly,         // never
  Always,            // first, instead of reading the cache
  WhenNoneSelected,  // when the selection from the cache finds nothing
  WhenNoPreference,  // when the user has no usable executable preference
};

// The check for `agent_id` (used as given) in runtime mode `mode`. `force_system` goes to the
// selection; `probe_preferred_version` resolves the preference with a version probe. Fails only
// with the error of a scan it ran. `scan_options` gives the places a scan searches (this
// machine's when absent).
boost::asio::awaitable<std::expected<AgentAvailability, agents::detection::DetectError>>
check_agent(std::string agent_id, std::string mode, ScanPolicy policy, bool force_system,
            bool probe_preferred_version,
            std::optional<agents::detection::ScanOptions> scan_options = std::nullopt);

}  // namespace qb::agents::detection
