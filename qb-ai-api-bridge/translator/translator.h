#pragma once

// The five translation operations of each API kind, chosen by the kind: requests from clients
// and to upstreams, whole upstream answers, upstream stream events and client stream frames.
// Each forwards to its kind's own function and returns that function's result unchanged.

#include <expected>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/request.h"
#include "qb-ai-api-bridge/neutral/stream.h"

namespace qb::api_bridge::translator {

// A client's request body, in the client's kind.
std::expected<neutral::BridgeRequest, neutral::BridgeError> decode_request(neutral::ApiType client,
                                                                           json::Json body);

// The upstream request body, in the upstream's kind.
std::expected<json::Json, neutral::BridgeError> encode_request(
    neutral::ApiType upstream, const neutral::BridgeRequest& request);
// The same for a request the caller no longer needs: its texts, ids, values and tool schemas
// are taken over instead of copied.
std::expected<json::Json, neutral::BridgeError> encode_request(neutral::ApiType upstream,
                                                               neutral::BridgeRequest&& request);

// A whole (not streamed) upstream answer, as the events a stream of it would give.
std::expected<std::vector<neutral::BridgeStreamEvent>, neutral::BridgeError> decode_response(
    neutral::ApiType upstream, json::Json body);

// One upstream stream event's data; `state` belongs to the upstream side of one stream.
std::expected<std::vector<neutral::BridgeStreamEvent>, neutral::BridgeError> decode_stream_event(
    neutral::ApiType upstream, json::Json event, neutral::StreamState& state);

// The end step of the upstream side once the upstream stream is over: what the events did not
// give (a chat stream's Done when no usage-only chunk or finish with usage came).
std::vector<neutral::BridgeStreamEvent> end_upstream_stream(neutral::ApiType upstream,
                                                            neutral::StreamState& state);

// The client's frames of a batch of events; `state` belongs to the client side of one stream.
std::expected<std::vector<neutral::BridgeSseEvent>, neutral::BridgeError> encode_stream_events(
    neutral::ApiType client, const std::vector<neutral::BridgeStreamEvent>& events,
    neutral::StreamState& state);

}  // namespace qb::api_bridge::translator
