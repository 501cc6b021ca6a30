/*
 * Has the chat history repaired with the client's request and the placeholder reasoning, then sets
 * thinking to enabled.
 */
#include "qb-ai-api-bridge/providers/mimo.h"

#include "qb-ai-api-bridge/compat/compat.h"
#include "qb-ai-api-bridge/compat/history.h"

namespace qb::api_bridge::providers::mimo {

using json::Json;
using neutral::ApiType;

void rewrite_chat_request(ApiType client_api, const Json& client_request, Json& upstream_request) {
  compat::repair_chat_history(client_api, client_request, upstream_request, kReasoningPlaceholder);
  // Only the thinking step depends on this test; the history repair runs before it for any body.
  if (!upstream_request.is_object()) return;
  compat::set_thinking_type(upstream_request, "enabled");
}

}  // namespace qb::api_bridge::providers::mimo
