#pragma once

// MiMo's chat request rewrite: thinking always on, the conversation completed and every
// assistant turn given reasoning.

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::providers::mimo {

inline constexpr std::string_view kReasoningPlaceholder =
    "Previous MiMo reasoning_content is unavailable from the local bridge.";

void rewrite_chat_request(neutral::ApiType client_api, const json::Json& client_request,
                          json::Json& upstream_request);

}  // namespace qb::api_bridge::providers::mimo
