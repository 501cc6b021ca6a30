#pragma once

// Reading the Responses API into the neutral model: a client's request, the output items of an
// upstream answer, and the per-stream bookkeeping of the Responses stream decoder.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/request.h"
#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/openai_responses/bodies.h"

namespace qb::api_bridge::openai_responses {

namespace request {

// A client's Responses body as a neutral request (origin openai-responses, the body kept as
// received); an unreadable body is an invalid-request error with the reader's message.
std::expected<neutral::BridgeRequest, neutral::BridgeError> decode_request(json::Json body);
// The same read through the request record alone. decode_request reads most bodies straight
// into the neutral request and the rest this way; both ways give the same request.
std::expected<neutral::BridgeRequest, neutral::BridgeError> decode_request_by_record(
    json::Json body);
// One input item as one element, by its exact "type".
neutral::BridgeMessage decode_input_item(ResponsesItem item);

}  // namespace request

// Appends the events of one upstream output item at `output_index`.
void decode_output_item(std::vector<neutral::BridgeStreamEvent>& events,
                        const std::optional<std::string>& response_id, std::uint64_t output_index,
                        const ResponsesItem& item);
// The same, numbering the item's content blocks with the answer's own counter
// (`stream::state_index_for` of the output index and the block's position), so that the blocks
// of every item of one answer have distinct indexes.
void decode_output_item(std::vector<neutral::BridgeStreamEvent>& events,
                        const std::optional<std::string>& response_id, std::uint64_t output_index,
                        const ResponsesItem& item, neutral::StreamState& state);

// The neutral usage of an OpenAI usage record: input from "input_tokens", else
// "prompt_tokens"; output from "output_tokens", else "completion_tokens"; total from
// "total_tokens".
std::optional<neutral::Usage> neutral_usage(const std::optional<openai::OpenAiUsage>& usage);
// Why a response with status "incomplete" stopped: content_filter when its
// "incomplete_details" name that reason, else length.
neutral::FinishReason incomplete_finish_reason(const ResponsesResponse& response);
// The message of an upstream "error" value: its "message" string (also when empty), else
// `fallback`.
std::string error_message(const json::Json& error, std::string_view fallback);

// The neutral block of a reasoning item's identity: no text, its "encrypted_content" (a
// non-empty string) as the opaque part and its id under the "id" extension, each when present.
neutral::ReasoningBlock reasoning_identity(const ResponsesItem& item);

// The item type the stream decoder assumes when an item carries none.
std::string_view function_call_type();

namespace stream {

// Appends the ContentBlockStop of neutral content `index` the first time only.
void close_content(std::vector<neutral::BridgeStreamEvent>& events, neutral::StreamState& state,
                   std::uint64_t index, std::optional<neutral::ContentBlock> block);
// Appends the Finish of output `output_index` the first time only.
void close_message(std::vector<neutral::BridgeStreamEvent>& events, neutral::StreamState& state,
                   std::uint64_t output_index);
// The neutral content index of (output, content): 0, 1, 2 ... in the order first seen.
std::uint64_t state_index_for(neutral::StreamState& state, std::uint64_t output_index,
                              std::uint64_t content_index);
// The neutral content index of (output, summary part) of a reasoning item, from the same counter
// but apart from its content parts: its summary and its reasoning text are two blocks.
std::uint64_t summary_state_index_for(neutral::StreamState& state, std::uint64_t output_index,
                                      std::uint64_t summary_index);
// Records the item key, call id and name of a "function_call" item at `output_index`.
void record_function_call_item(neutral::StreamState& state, std::uint64_t output_index,
                               const ResponsesItem& item);

}  // namespace stream

}  // namespace qb::api_bridge::openai_responses
