/*
 * Edits the upstream chat request in place, taking the effort from the client's request. A stated
 * effort overrides the profile: thinking_enabled counts only when the client gave none, and a body
 * that is no object stays untouched.
 */
#include "qb-ai-api-bridge/providers/zai.h"

#include "qb-ai-api-bridge/compat/compat.h"

namespace qb::api_bridge::providers::zai {

using json::Json;

void rewrite_chat_request(bool thinking_enabled, const Json& client_request,
                          Json& upstream_request) {
  if (!upstream_request.is_object()) return;
  compat::remove_reasoning_members(upstream_request);
  if (auto effort = compat::client_reasoning_effort(client_request)) {
    if (!compat::is_off_word(*effort)) return;  // a blank effort included
  } else if (thinking_enabled) {
    return;
  }
  compat::set_thinking_type(upstream_request, "disabled");
}

}  // namespace qb::api_bridge::providers::zai
