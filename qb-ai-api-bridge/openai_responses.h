#pragma once

// Reading the Responses API into the neutral model: a client's request, the output items of an
// upstream answer, and the per-stream bookkeeping of the Responses stream decoder.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/request.h"
#include "qb-ai-api-bridge/responses.h"
#include "qb-ai-api-bridge/stream.h"

namespace qb::api_bridge::openai_responses {

namespace request {

// A client's Responses body as a neutral request (origin openai-responses, the body kept as
// received); an unreadable body is an invalid-request error with the reader's message.
std::expected<BridgeRequest, BridgeError> decode_request(const Json& body);
// One input item as one element, by its exact "type".
BridgeMessage decode_input_item(const ResponsesItem& item);

}  // namespace request

// Appends the events of one upstream output item at `output_index`.
void decode_output_item(std::vector<BridgeStreamEvent>& events,
                        const std::optional<std::string>& response_id, std::uint64_t output_index,
                        const ResponsesItem& item);

// The item type the stream decoder assumes when an item carries none.
std::string_view function_call_type();

namespace stream {

// Appends the ContentBlockStop of neutral content `index` the first time only.
void close_content(std::vector<BridgeStreamEvent>& events, StreamState& state, std::uint64_t index,
                   std::optional<ContentBlock> block);
// Appends the Finish of output `output_index` the first time only.
void close_message(std::vector<BridgeStreamEvent>& events, StreamState& state,
                   std::uint64_t output_index);
// The neutral content index of (output, content): 0, 1, 2 ... in the order first seen.
std::uint64_t state_index_for(StreamState& state, std::uint64_t output_index,
                              std::uint64_t content_index);
// Records the item key, call id and name of a "function_call" item at `output_index`.
void record_function_call_item(StreamState& state, std::uint64_t output_index,
                               const ResponsesItem& item);

}  // namespace stream

}  // namespace qb::api_bridge::openai_responses
