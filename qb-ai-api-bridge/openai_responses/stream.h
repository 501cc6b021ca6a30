#pragma once

// The Responses stream encoder: neutral events of an upstream answer, batch by batch, become the
// events of the Responses streaming protocol, from "response.created" to the closing
// "response.completed", "response.incomplete" or "response.failed". Everything the encoder
// remembers between batches lives in the stream's StreamState.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/openai_responses/stream_object.h"

namespace qb::api_bridge::openai_responses::stream {

// The Responses events for one batch, in order; no event carries an SSE name (the "type" of its
// data names it). Never fails.
std::vector<neutral::BridgeSseEvent> encode_events(
    const std::vector<neutral::BridgeStreamEvent>& events, neutral::StreamState& state);

// Opens the reasoning item, once per stream.
void ensure_reasoning_item(neutral::StreamState& state, std::vector<neutral::BridgeSseEvent>& out);

// ---- function-call items ----

// Records the call (its id listed once, a non-empty name, the content index it came with) and
// opens its item the first time the id is seen.
void start_tool_call(neutral::StreamState& state, std::vector<neutral::BridgeSseEvent>& out,
                     std::string_view call_id, std::string_view name,
                     std::optional<std::uint64_t> content_index);
// Closes an opened call once: its arguments and its item are declared finished.
void finish_tool_call(neutral::StreamState& state, std::vector<neutral::BridgeSseEvent>& out,
                      std::string_view call_id);
// Closes every opened call in the order the calls were first seen.
void finish_all_tool_calls(neutral::StreamState& state, std::vector<neutral::BridgeSseEvent>& out);

}  // namespace qb::api_bridge::openai_responses::stream
