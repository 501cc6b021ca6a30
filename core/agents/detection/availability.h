#pragma once

// The answer of an availability check: which detection the choice was made from, the user's
// executable preference as a candidate, the executable to run, and whether a scan ran.

#include <optional>

#include "core/agents/detection/detection_file.h"

namespace qb::agents::detection {

struct AgentAvailability {
  agents::detection::AgentDetection detection;  // fresh scan, else cached entry, else empty
  std::optional<agents::detection::AgentCandidate> preferred;
  std::optional<agents::detection::AgentCandidate> selected;  // none: not available in this mode
  bool scanned = false;
  bool operator==(const AgentAvailability&) const = default;
};

}  // namespace qb::agents::detection
