#pragma once

// The answer of an availability check: which detection the choice was made from, the user's
// executable preference as a candidate, the executable to run, and whether a scan ran.

#include <optional>

#include "core/agent_detection/detection_file.h"

namespace qb::agent_availability {

struct AgentAvailability {
  agent_detection::AgentDetection detection;  // fresh scan, else cached entry, else empty
  std::optional<agent_detection::AgentCandidate> preferred;
  std::optional<agent_detection::AgentCandidate> selected;  // none: not available in this mode
  bool scanned = false;
  bool operator==(const AgentAvailability&) const = default;
};

}  // namespace qb::agent_availability
