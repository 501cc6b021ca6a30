#pragma once

// One event of an upstream Responses stream as neutral events.

#include <expected>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/stream.h"

namespace qb::api_bridge::openai_responses::stream {

// The neutral events of one upstream stream event (possibly none). `state` is the upstream
// decoder's own memory of the stream, never the client encoder's. An event that is not a
// Responses stream event fails with InvalidResponse and the reader's message and changes no
// state; failures the upstream reports inside the stream are Error events.
std::expected<std::vector<neutral::BridgeStreamEvent>, neutral::BridgeError> decode_stream_event(
    const json::Json& event, neutral::StreamState& state);

}  // namespace qb::api_bridge::openai_responses::stream
