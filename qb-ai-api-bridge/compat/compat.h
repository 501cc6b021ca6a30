#pragma once

// Small read-only and in-place operations that provider rules apply to request JSON.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::compat {

// In the object `choice`, turns a null "tool_calls" of the object under `key` into an empty
// array in place (one provider sends null where the API has a list).
void null_tool_calls_to_empty(json::Json& choice, std::string_view key);

// Whether `obj` is an object whose member `key` is the string `text`.
bool string_member_is(const json::Json& obj, std::string_view key, std::string_view text);
// Sets "thinking" to {"type": type} (in place, or added last); `body` must be an object.
void set_thinking_type(json::Json& body, std::string_view type);

// "off", "none", "false", "disable" or "disabled" once trimmed and ASCII-lower-cased.
bool is_off_word(std::string_view text);
// The reasoning effort a client request asked for: the first present of "effort",
// "reasoning_effort", "reasoningEffort" of its "reasoning" object when that is a string, else its
// top-level "reasoning_effort", else its top-level "reasoningEffort" (each only as a string).
std::optional<std::string> client_reasoning_effort(const json::Json& client_request);
// Removes "reasoning", "reasoning_effort" and "reasoningEffort" from an object.
void remove_reasoning_members(json::Json& body);

// A number in (0, 1] as a floating-point number, anything else `fallback`.
double clamp_unit_interval(const json::Json& value, double fallback);

// Removes every object whose "type" is "reasoning", keeping the others' order.
void drop_reasoning_items(json::Json& items);
// Keeps only the objects whose "type" is a tool type the xAI API takes.
void keep_supported_tools(json::Json& tools);
// Whether a "tool_choice" (null pointer: absent) forces a tool call: "any", "required", or an
// object of type "any", "tool" or "function".
bool tool_choice_forces_tool(const json::Json* tool_choice);
// The text of a {"type": "reasoning_text", "text": "..."} part.
std::optional<std::string> reasoning_text_of_part(const json::Json& part);
// The string "id" of each object, in order.
std::vector<std::string> collect_ids(std::span<const json::Json> values);
// The string "text" of each value, in order.
std::vector<std::string> collect_texts(std::span<const json::Json> values);
// The "text" (else, when there is no "text" key, "input_text") of each part when it is a string
// that is not blank, untrimmed.
std::vector<std::string> collect_text_parts(std::span<const json::Json> values);

// The reasoning text of a marker "quillbay.reasoning.hex.v1:" followed by the hexadecimal digits
// of its UTF-8 bytes; none for another prefix, an odd digit count, a non-digit or bytes that are
// not UTF-8.
std::optional<std::string> decode_reasoning_marker(std::string_view marker);

}  // namespace qb::api_bridge::compat
