#pragma once

// Z.ai's chat request rewrite: thinking is switched off explicitly when the client asked for an
// off effort, or asked for none while the profile disables thinking.

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::providers::zai {

void rewrite_chat_request(bool thinking_enabled, const json::Json& client_request,
                          json::Json& upstream_request);

}  // namespace qb::api_bridge::providers::zai
