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
std::vector<BridgeSseEvent> encode_events(const std::vector<BridgeStreamEvent>& events,
                                          StreamState& state);

// Opens the reasoning item, once per stream.
void ensure_reasoning_item(StreamState& state, std::vector<BridgeSseEvent>& out);

// ---- function-call items ----

// Records the call (its id listed once, a non-empty name, the content index it came with) and
// opens its item the first time the id is seen.
void start_tool_call(StreamState& state, std::vector<BridgeSseEvent>& out, std::string_view call_id,
                     std::string_view name, std::optional<std::uint64_t> content_index);
// Closes an opened call once: its arguments and its item are declared finished.
void finish_tool_call(StreamState& state, std::vector<BridgeSseEvent>& out,
                      std::string_view call_id);
// Closes every opened call in the order the calls were first seen.
void finish_all_tool_calls(StreamState& state, std::vector<BridgeSseEvent>& out);

}  // namespace qb::api_bridge::openai_responses::stream
