#pragma once

// The body members that the direct reads of chat, Responses and Anthropic requests read alike.

#include <string_view>

#include "qb-ai-api-bridge/neutral/request.h"
#include "qb-ai-api-bridge/wire/plain.h"

namespace qb::api_bridge::neutral::request_members {

// Reads a body member that has no field of the decoder's own kind: "model", "stream",
// "temperature" and "top_p" into `out` as the request records read them, "tools" only checked to
// be a list (the decoder reads its entries from the body), "tool_choice" kept in place (null as
// none), any other member skipped (a record keeps it aside, the decoders do not use it). False
// for a value the record reads otherwise or refuses.
bool read_common(wire::plain::Ctx& ctx, std::string_view key, const Json& value,
                 const Json*& tool_choice, BridgeRequest& out);

}  // namespace qb::api_bridge::neutral::request_members
