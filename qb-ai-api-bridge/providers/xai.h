#pragma once

// The request clean-up for xAI's Responses endpoint.

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::providers::xai {

// Removes every "external_web_access" key at any depth (swap-remove).
void strip_external_web_access(json::Json& value);
// The whole clean-up: "external_web_access" stripped, reasoning input items dropped,
// "reasoning.encrypted_content" taken out of "include" (the key removed when nothing is left),
// and only the tool types xAI takes kept.
void clean_request(json::Json& body);

}  // namespace qb::api_bridge::providers::xai
