#pragma once

// The JSON objects a Responses client stream shows: the whole response object of the lifecycle
// events, the output items in their completed form, and the ids of those items. Everything is
// built from the stream's StreamState and only read from it; a missing or mistyped entry reads
// as its default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/openai_responses/bodies.h"

namespace qb::api_bridge::openai_responses::stream {

// The response id used while the upstream has named none.
inline constexpr std::string_view kDefaultResponseId = "resp_qb_bridge";

// "msg_" / "rs_" followed by the response id, unless the id already starts with that prefix;
// the reasoning item keeps the upstream's id when one was given.
std::string message_item_id(const neutral::StreamState& state);
std::string reasoning_item_id(const neutral::StreamState& state);

// ---- the output items and usage of a Responses answer, streamed or whole

// {"id", "type": "message", "status": "completed", "role": "assistant", "content"}: an
// "output_text" part with `text` when given, then a "refusal" part when given.
json::Json message_item(std::string_view id, std::optional<std::string_view> text,
                        std::optional<std::string_view> refusal);
// {"id", "type": "reasoning", "status": "completed", "summary": [], "content"} with one
// "reasoning_text" part when `text` is given, then "encrypted_content" when given.
json::Json reasoning_item(std::string_view id, std::optional<std::string_view> text,
                          std::optional<std::string_view> encrypted);
// {"id": "fc_" + call id (unless it starts so), "type": "function_call", "status":
// "completed", "call_id", "name", "arguments"}.
json::Json function_call_item(std::string_view call_id, std::string_view name,
                              std::string_view arguments);
// {"input_tokens", "output_tokens", "total_tokens"}, a missing count as null; null for none.
json::Json usage_object(const std::optional<neutral::Usage>& usage);

// The message item with its "output_text" part holding all text of the stream, and a "refusal"
// part after it when the answer refused.
json::Json completed_message_item(const neutral::StreamState& state);
// The reasoning item with its one "reasoning_text" part holding all reasoning of the stream, and
// its "encrypted_content" when the upstream gave one.
json::Json completed_reasoning_item(const neutral::StreamState& state);

// The response object of the lifecycle events. Its "output" lists the closed items by output
// index when the status is "completed" or "incomplete" and is empty otherwise; an "incomplete"
// response names the recorded reason in "incomplete_details", a "failed" one carries `error`.
json::Json response_object(const neutral::StreamState& state, std::string_view status,
                           const std::optional<neutral::Usage>& usage,
                           const json::Json& error = nullptr);

// The key under which the upstream stream decoder keeps a "function_call" output item: its "id",
// else the key recorded for its output index, else its "call_id", else a key made from the index.
std::string function_call_item_key(const neutral::StreamState& state, const ResponsesItem& item,
                                   std::uint64_t output_index);

// ---- function-call items, one per call id ----

// "fc_" followed by the call id, unless the call id already starts with it.
std::string tool_item_id(std::string_view call_id);
// The recorded non-empty name of the call, else "function".
std::string tool_name_for(const neutral::StreamState& state, std::string_view call_id);
// The arguments text received so far (empty when none).
std::string tool_arguments(const neutral::StreamState& state, std::string_view call_id);
// The output index the call was given (0 when none is recorded).
std::uint64_t tool_output_index(const neutral::StreamState& state, std::string_view call_id);
// The call's item in its completed form.
json::Json function_call_item(const neutral::StreamState& state, std::string_view call_id);

// The state keys shared by the encoder and the objects above.
namespace keys {
inline constexpr std::string_view kResponseId = "responseId";
inline constexpr std::string_view kResponseModel = "responseModel";
inline constexpr std::string_view kText = "responseText";
inline constexpr std::string_view kReasoningText = "responseReasoningText";
inline constexpr std::string_view kOutputStarted = "responseOutputStarted";
inline constexpr std::string_view kOutputDone = "responseOutputDone";
inline constexpr std::string_view kOutputIndex = "responseOutputIndex";
inline constexpr std::string_view kReasoningStarted = "responseReasoningStarted";
inline constexpr std::string_view kReasoningDone = "responseReasoningDone";
inline constexpr std::string_view kReasoningOutputIndex = "responseReasoningOutputIndex";
// The upstream's own reasoning item id and opaque reasoning, when it gave them.
inline constexpr std::string_view kReasoningItemId = "responseReasoningItemId";
inline constexpr std::string_view kReasoningEncrypted = "responseReasoningEncrypted";
// The refusal text, the message item's second part.
inline constexpr std::string_view kRefusal = "responseRefusal";
inline constexpr std::string_view kIncompleteReason = "responseIncompleteReason";
inline constexpr std::string_view kFailed = "responseFailed";
inline constexpr std::string_view kToolIds = "responseToolIds";
inline constexpr std::string_view kToolName = "responseToolName:";
inline constexpr std::string_view kToolIdForContentIndex = "responseToolIdForContentIndex:";
inline constexpr std::string_view kToolStarted = "responseToolStarted:";
inline constexpr std::string_view kToolOutputIndex = "responseToolOutputIndex:";
inline constexpr std::string_view kToolDone = "responseToolDone:";
inline constexpr std::string_view kToolArguments = "responseToolArguments:";

}  // namespace keys

// The string under `key`, when it holds one.
const std::string* state_text(const neutral::StreamState& state, std::string_view key);

}  // namespace qb::api_bridge::openai_responses::stream
