#pragma once

// The request rewrite for Kimi's Anthropic endpoint.

#include "qb-ai-api-bridge/neutral.h"

namespace qb::api_bridge::providers::kimi {

// In an object body: the models "k2p5" and "kimi-code" become "kimi-for-coding" in place, and
// "thinking" becomes {"type": "disabled"} (in place, or added last).
void rewrite_request(Json& body);

}  // namespace qb::api_bridge::providers::kimi
