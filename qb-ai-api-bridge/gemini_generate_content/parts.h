#pragma once

// Gemini generateContent "parts": neutral content blocks written as parts, parts read back as
// blocks, and the small mappings (finish reasons, usage) that every Gemini reader and writer
// shares.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::gemini_generate_content {

// The member `camel` of an object, else (only when `camel` is missing) its member `snake`;
// nullptr for a non-object or when neither exists.
const json::Json* member(const json::Json& obj, std::string_view camel, std::string_view snake);

namespace content {

// The signature every functionCall part carries when no stored one exists.
inline constexpr std::string_view kSkipThoughtSignature = "skip_thought_signature_validator";

// One part per block, in order (an array; empty for no blocks).
json::Json blocks_to_parts(const std::vector<neutral::ContentBlock>& blocks);
// The same, the blocks' texts and values taken over.
json::Json blocks_to_parts(std::vector<neutral::ContentBlock>&& blocks);
json::Json block_to_part(const neutral::ContentBlock& block);
json::Json block_to_part(neutral::ContentBlock&& block);

// {"functionCall": {"id" (when not empty), "name", "args"}, "thoughtSignature": the signature,
// or the skip text when there is none or it is empty}.
json::Json function_call_part(std::string id, std::string name, json::Json args,
                              std::optional<std::string_view> signature);

// {"functionResponse": {"id" and "name" (each when not empty), "response": {"content": the
// text blocks joined by "\n", "is_error"}}}.
json::Json function_response_part(std::optional<std::string_view> id,
                                  std::optional<std::string_view> name,
                                  const std::vector<neutral::ContentBlock>& content, bool is_error);
// The same for a tool result (named `name`), its id and text taken over from one given up.
json::Json function_response_part(const neutral::ToolResultBlock& result,
                                  std::optional<std::string_view> name);
json::Json function_response_part(neutral::ToolResultBlock&& result,
                                  std::optional<std::string_view> name);

// The thought signature kept in a block's extensions: "thoughtSignature" decides when present,
// else "thought_signature"; only a non-empty string counts. The view points into the map.
std::optional<std::string_view> extension_thought_signature(const neutral::Extensions* extensions);

// One Gemini part as neutral content: always exactly one block.
neutral::ContentBlock part_to_block(const json::Json& part);
std::vector<neutral::ContentBlock> parts_to_blocks(const json::Json& part);

// The tool call of a part whose functionCall object is `call`: the part's thought signature
// (when a non-empty string) as the "thoughtSignature" extension, the call's string "name", the
// id of function_call_id and a copy of "args" ({} when absent).
neutral::ToolCallBlock tool_call_block(const json::Json& part, const json::Json& call);

// The tool call id of a functionCall object: its string "id" (also empty), else its string
// "name", else "".
std::string function_call_id(const json::Json& call);

// The id of a call read from a Gemini answer or history, unique among the ids `taken` reports:
// an explicit string "id" is kept as it is; a call without one is named after its function,
// with "_2", "_3", ... appended when an earlier call of the same answer already holds that id.
std::string unique_call_id(const json::Json& call,
                           const std::function<bool(std::string_view)>& taken);

}  // namespace content

namespace mapping {

// "STOP" stop, "MAX_TOKENS" length, "SAFETY", "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT"
// and "SPII" content_filter, "MALFORMED_FUNCTION_CALL" error (the model wrote a call that could
// not be used), anything else unknown. Exact and case-sensitive.
neutral::FinishReason finish_reason_from_gemini(std::string_view reason);

// The reason as Gemini writes it: stop and tool_call "STOP", length "MAX_TOKENS",
// content_filter "SAFETY", error "OTHER", unknown "FINISH_REASON_UNSPECIFIED".
std::string_view finish_reason_to_gemini(neutral::FinishReason reason);

// {"promptTokenCount", "candidatesTokenCount", "totalTokenCount"}, each only when counted.
json::Json usage_metadata(const neutral::Usage& usage);

// The usage of a body's "usageMetadata" (any value: counts that are no non-negative integers
// are absent); none when the body has no such member.
std::optional<neutral::Usage> read_usage_metadata(const json::Json& body);

}  // namespace mapping

}  // namespace qb::api_bridge::gemini_generate_content
