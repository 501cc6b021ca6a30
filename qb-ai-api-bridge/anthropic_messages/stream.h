#pragma once

// Neutral stream events as the server-sent events of an Anthropic Messages stream.

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/stream.h"

namespace qb::api_bridge::anthropic_messages::stream {

// The frames of one batch of neutral events. Everything the stream must remember lives in
// `state`, which belongs to the client side of one stream (never the upstream decoder's).
//
// The client sees a well-formed stream whatever order the events come in: block indexes are
// handed out in the order blocks start (0, 1, 2, ...); a starting block, a tool call's block
// included, first closes the block that is open; every block is stopped exactly once, and a stop
// for a block that never started sends nothing; a text, reasoning or tool-call delta for a block
// the client has not seen opens one first. A tool call that starts while the open call's
// arguments are not yet one whole JSON value (interleaved parallel calls) is held back and sent
// when that call is complete or stopped, or at the finish. The end of the answer closes what is
// open and sends "message_delta" (once per stream) and "message_stop"; no end-of-stream marker
// follows. Never fails.
std::expected<std::vector<neutral::BridgeSseEvent>, neutral::BridgeError> encode_events(
    std::span<const neutral::BridgeStreamEvent> events, neutral::StreamState& state);

// The finish reason stored by the encoder under "anthropicPendingFinishReason"; a value that is
// no finish reason's form counts as none.
std::optional<neutral::FinishReason> pending_finish_reason(const neutral::StreamState& state);

// The "stop_reason" of a finish reason: "end_turn", "max_tokens", "tool_use", "content_filter",
// "error"; null for unknown.
json::Json stop_reason_for(neutral::FinishReason reason);

}  // namespace qb::api_bridge::anthropic_messages::stream
