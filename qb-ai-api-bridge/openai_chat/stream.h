#pragma once

// Chat Completions streams: upstream chunks decoded into neutral events, and neutral events
// encoded as chunks for a chat client (one frame per event).

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/stream.h"

namespace qb::api_bridge::openai_chat {

namespace stream {

// ---- decoding upstream chunks

// The events of one upstream chunk: the answer's start once, each choice's message start once,
// text and reasoning on one content index each per choice (opened once, never closed here),
// other content as whole blocks, one ToolCallDelta per tool-call delta with its id kept per
// tool index, and Finish per finish reason. Done comes once per stream: with a finish reason
// that carries usage, with a usage-only chunk, else from end_of_stream. A chunk that is no
// chat chunk is an invalid-response error and leaves the state unchanged.
std::expected<std::vector<neutral::BridgeStreamEvent>, neutral::BridgeError> decode_stream_event(
    json::Json chunk, neutral::StreamState& state);

// The end step, called once when the upstream stream has ended: the Done the chunks did not
// give (carrying the last usage seen), none when it was given or no chunk started the answer.
std::vector<neutral::BridgeStreamEvent> end_of_stream(neutral::StreamState& state);

// Appends ContentBlockStart {index, block} the first time content `index` of choice `choice`
// opens.
void push_content_start(std::vector<neutral::BridgeStreamEvent>& events,
                        neutral::StreamState& state, std::uint64_t choice, std::uint64_t index,
                        neutral::ContentBlock block);

// The neutral reason of a chat "finish_reason" (already trimmed, not empty).
neutral::FinishReason finish_reason_from_chat(std::string_view reason);

// ---- encoding chunks for a chat client

// The one frame of `event`, without an event name. After the answer's start every chunk carries
// its id ("chatcmpl_bridge" when the upstream gave none). A finish without a reason writes no
// finish (Done does); one with an unknown reason, and the one Done writes, is "tool_calls" once a
// call was sent, else "stop"; when the answer started but no message did,
// the finish names the role "assistant". Done carries the finish when none was sent after the
// answer's start, and the usage of the last finish when it has none of its own.
neutral::BridgeSseEvent encode_events(neutral::StreamState& state,
                                      const neutral::BridgeStreamEvent& event);
// One frame per event, in order.
std::vector<neutral::BridgeSseEvent> encode_events(
    neutral::StreamState& state, const std::vector<neutral::BridgeStreamEvent>& events);

// The "index" of call `id` among the stream's tool calls: 0, 1, 2 ... in order of first
// appearance, kept under "openaiChatToolCallIndex:" + id.
std::uint64_t tool_call_index(neutral::StreamState& state, std::string_view id);
// "stop", "length", "tool_calls", "content_filter", "error"; none for unknown or no reason.
std::optional<std::string_view> finish_reason_text(std::optional<neutral::FinishReason> reason);
// {"prompt_tokens", "completion_tokens", "total_tokens"}, a missing count as null.
std::optional<json::Json> usage_object(const std::optional<neutral::Usage>& usage);

}  // namespace stream

}  // namespace qb::api_bridge::openai_chat
