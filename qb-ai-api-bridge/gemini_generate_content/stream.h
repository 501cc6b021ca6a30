#pragma once

// Gemini streamGenerateContent streams: upstream chunks read into neutral events, and neutral
// events written as chunks for a Gemini client.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/stream.h"

namespace qb::api_bridge::gemini_generate_content::stream {

// The events of one upstream chunk. Text and thought parts continue the open block of their
// kind; every other part is a whole block at the next index. A chunk with a "finishReason" on
// any candidate closes the open blocks and ends with Finish and Done; "STOP" after a function
// call of the stream is tool_call. Calls without an id get ids unique in the stream. A chunk
// without a "candidates" array is an invalid-response error.
std::expected<std::vector<neutral::BridgeStreamEvent>, neutral::BridgeError> decode_stream_event(
    const json::Json& chunk, neutral::StreamState& state);

// {"candidates": [{"content": {"role": "model", "parts"} (with parts), "finishReason" (with
// one)}], "usageMetadata" (with usage)}.
json::Json build_chunk(std::vector<json::Json> parts, std::optional<std::string_view> finish_reason,
                       const std::optional<neutral::Usage>& usage);

// The chunks of a batch of events. Text and reasoning go out at once; tool calls are collected
// and written whole with the finish (or at the end of the answer); usage goes out once per
// stream; an Error becomes an error chunk. Calls that come without an id get distinct ids.
std::vector<neutral::BridgeSseEvent> encode_events(
    const std::vector<neutral::BridgeStreamEvent>& events, neutral::StreamState& state);

}  // namespace qb::api_bridge::gemini_generate_content::stream
