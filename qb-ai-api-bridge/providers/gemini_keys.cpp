/*
 * Strips the bridge's own members from the top level of an object body in place; nested values are
 * not searched.
 */
#include "qb-ai-api-bridge/providers/gemini_keys.h"

namespace qb::api_bridge::providers::gemini {

using json::Json;

void strip_internal_keys(Json& body) {
  if (!body.is_object()) return;
  json::remove_member(body, "__qb_model");
  json::remove_member(body, "__qb_stream");
}

}  // namespace qb::api_bridge::providers::gemini
