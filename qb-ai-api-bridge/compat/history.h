#pragma once

// Repairs of an OpenAI Chat Completions conversation before it goes to a provider that insists
// on complete histories: every tool call answered right after its assistant turn, and assistant
// turns carrying their earlier reasoning as "reasoning_content" replayed from the client's own
// request (Anthropic thinking blocks, Gemini thought parts, Responses reasoning items).
//
// Every operation works on JSON in place, leaves values of an unexpected shape unchanged and
// never fails.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::compat {

// Tool call id -> output text; a later entry for an id replaces the earlier one.
using ToolOutputs = std::map<std::string, std::string, std::less<>>;

// Reasoning found in the client's history, keyed by the call it preceded and by the content
// fingerprint of the assistant turn it belonged to. Only non-empty reasoning is stored.
struct ReasoningReplay {
  std::map<std::string, std::string, std::less<>> by_call_id;
  std::map<std::string, std::string, std::less<>> by_content;
};

// The text of a missing tool result.
inline constexpr std::string_view kMissingToolOutput =
    "Tool output unavailable from the local bridge.";

// null gives "", a string itself, any other value its compact JSON text.
std::string tool_output_text(const json::Json& value);
// {"role": "tool", "tool_call_id": id, "content": text}.
json::Json tool_output_message(std::string_view id, std::string_view text);

// Adds the outputs of the "messages" of a chat body (tool messages and function_call_output
// items).
void collect_chat_tool_outputs(const json::Json& body, ToolOutputs& outputs);
// Adds the outputs of the function_call_output items of a Responses body's "input".
void collect_responses_tool_outputs(const json::Json& body, ToolOutputs& outputs);

// The call id and the normalised tool message of a tool message or function_call_output item;
// none for anything else.
std::optional<std::pair<std::string, json::Json>> tool_result_entry(const json::Json& message,
                                                                    const ToolOutputs& outputs);

// Absent (null pointer), null, a blank string, or an array whose every element is an object
// with a blank string "text" (the empty array included).
bool is_blank_content(const json::Json* content);

// Rebuilds "messages" so that each tool-calling assistant turn is followed by exactly one tool
// message per call: answered ones first in their order, then the missing ones in call order
// (stored output, else kMissingToolOutput). Stray and repeated results and blank assistant
// turns are dropped.
void fill_missing_tool_results(const ToolOutputs& outputs, json::Json& body);

// "<byte length>:<16 hex digits of SipHash-1-3 (keys 0) over the text and one 0xFF byte>" of the
// text of a content value; none for null, an absent value or an empty text.
std::optional<std::string> content_fingerprint(const json::Json* content);

void record_reasoning_for_call(ReasoningReplay& replay, std::string_view call_id,
                               std::string_view reasoning);
// Whether an entry was stored (non-empty reasoning and a fingerprint).
bool record_reasoning_for_content(ReasoningReplay& replay, const json::Json* content,
                                  std::string_view reasoning);

void collect_anthropic_reasoning(ReasoningReplay& replay, const json::Json& client_request);
void collect_gemini_reasoning(ReasoningReplay& replay, const json::Json& client_request);
void collect_responses_reasoning(ReasoningReplay& replay, const json::Json& client_request);

// Gives each assistant message without a "reasoning_content" member the replayed reasoning: of
// its first call that has one, else `placeholder` when it calls tools; of its content otherwise.
void fill_chat_reasoning_content(const ReasoningReplay& replay, json::Json& body,
                                 std::string_view placeholder);

// A "thinking", "redacted_thinking" or "reasoning" block, also when kept as an "unknown" block
// whose "raw" has one of these types.
bool is_thinking_block(const json::Json& block);
// Removes the thinking blocks of the assistant messages' content arrays.
void strip_assistant_thinking_blocks(json::Json& body);

// The common history repair of the chat rewrites: thinking blocks taken out of an Anthropic
// client's assistant turns, tool results completed from both bodies, and, when `placeholder` is
// given, reasoning replayed from the client's history (none for a chat client) and filled.
void repair_chat_history(neutral::ApiType client_api, const json::Json& client_request,
                         json::Json& upstream_request, std::optional<std::string_view> placeholder);

}  // namespace qb::api_bridge::compat
