#pragma once

// Upstream Anthropic Messages stream events as neutral stream events.

#include <expected>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/stream.h"

namespace qb::api_bridge::anthropic_messages::stream {

// The neutral events of one upstream event (often one, possibly none). The upstream block index
// is the neutral index; the id and name of each tool-use block are kept in `state` for its
// argument deltas. An event that is no object or does not read as a stream event is an invalid
// response and leaves `state` as it was; an upstream "error" event is data (an Error event).
std::expected<std::vector<neutral::BridgeStreamEvent>, neutral::BridgeError> decode_stream_event(
    const json::Json& event, neutral::StreamState& state);

}  // namespace qb::api_bridge::anthropic_messages::stream
