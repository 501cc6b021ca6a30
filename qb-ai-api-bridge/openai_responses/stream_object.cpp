/*
 * Turns the flat keys of a StreamState into the nested JSON of a streamed answer. The outermost
 * builder, response_object, writes a fixed set of fields and, for a closed status, asks
 * output_list for the items marked done. Each kind of item has a builder that takes plain values
 * and a second one that looks those values up in the state and passes them on. Text goes through
 * state_text, which is where a non-string entry is turned away. Fields are assigned in the order
 * in which they appear in the output.
 */
#include "qb-ai-api-bridge/openai_responses/stream_object.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qb::api_bridge::openai_responses::stream {

using json::Json;
using neutral::StreamState;
using neutral::Usage;

// The pointer refers to the string held in the state, so use it before that entry is changed. An
// empty string still gives a non-null pointer; a caller that wants empty to count as missing has
// to test for it, as tool_name_for does.
const std::string* state_text(const StreamState& state, std::string_view key) {
  const Json* value = state.get(key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return value->get_ptr<const std::string*>();
}

namespace {

std::string_view text_or_empty(const StreamState& state, std::string_view key) {
  const std::string* text = state_text(state, key);
  return text == nullptr ? std::string_view{} : std::string_view(*text);
}

// The default replaces a missing or non-string id only. A recorded empty id is kept, and
// message_item_id then yields just "msg_".
std::string_view response_id(const StreamState& state) {
  const std::string* id = state_text(state, keys::kResponseId);
  return id == nullptr ? kDefaultResponseId : std::string_view(*id);
}

// An id shorter than the prefix never matches it: with "msg_", "ms" becomes "msg_ms", while
// "msg_01" is returned as it is.
std::string prefixed(std::string_view prefix, std::string_view id) {
  if (id.starts_with(prefix)) return std::string(id);
  return neutral::stream::Key(prefix, id).str();
}

// Null keeps an unknown count apart from a counted 0.
Json counter(const std::optional<std::uint64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A recorded empty string stays present here, so the builders still write its part or field.
std::optional<std::string_view> optional_text(const std::string* text) {
  return text == nullptr ? std::nullopt : std::optional<std::string_view>(*text);
}

// The closed items, ordered by output index; equal indexes keep reasoning, message, calls.
Json output_list(const StreamState& state) {
  // Items are collected as reasoning, message, calls, and that order breaks ties in the sort
  // below. An item without a usable index counts as 0.
  std::vector<std::pair<std::uint64_t, Json>> items;
  if (state.marked(keys::kReasoningDone)) {
    items.emplace_back(state.index(keys::kReasoningOutputIndex).value_or(0),
                       completed_reasoning_item(state));
  }
  if (state.marked(keys::kOutputDone)) {
    items.emplace_back(state.index(keys::kOutputIndex).value_or(0), completed_message_item(state));
  }
  if (const Json* ids = state.get(keys::kToolIds); ids != nullptr && ids->is_array()) {
    for (const Json& id : *ids) {
      // get_ref below requires a string, so other entries are skipped first.
      if (!id.is_string()) continue;
      const auto& call_id = id.get_ref<const std::string&>();
      // A listed call may still be open; it is left out until its done mark is set.
      if (!state.marked(neutral::stream::Key(keys::kToolDone, call_id))) continue;
      items.emplace_back(tool_output_index(state, call_id), function_call_item(state, call_id));
    }
  }
  // The sort has to be stable: with reasoning and message both at 0, a plain sort could swap them.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& item : items) out.push_back(std::move(item.second));
  return out;
}

}  // namespace

std::string message_item_id(const StreamState& state) {
  return prefixed("msg_", response_id(state));
}

// An upstream id is returned unchanged, without a check for the "rs_" prefix.
std::string reasoning_item_id(const StreamState& state) {
  if (const std::string* id = state_text(state, keys::kReasoningItemId)) return *id;
  return prefixed("rs_", response_id(state));
}

// Absent and empty differ: an empty `text` writes a part with "", an absent one writes no part.
// With both arguments absent, "content" is an empty array.
Json message_item(std::string_view id, std::optional<std::string_view> text,
                  std::optional<std::string_view> refusal) {
  Json content = Json::array();
  if (text) {
    Json part = json::object_with_room(3);
    part["type"] = "output_text";
    part["text"] = *text;
    part["annotations"] = Json::array();
    content.push_back(std::move(part));
  }
  if (refusal) {
    Json part = json::object_with_room(2);
    part["type"] = "refusal";
    part["refusal"] = *refusal;
    content.push_back(std::move(part));
  }
  Json item = json::object_with_room(5);
  item["id"] = id;
  item["type"] = "message";
  item["status"] = "completed";
  item["role"] = "assistant";
  item["content"] = std::move(content);
  return item;
}

Json reasoning_item(std::string_view id, std::optional<std::string_view> text,
                    std::optional<std::string_view> encrypted) {
  Json item = json::object_with_room(6);
  item["id"] = id;
  item["type"] = "reasoning";
  item["status"] = "completed";
  item["summary"] = Json::array();
  Json content = Json::array();
  if (text) {
    Json part = json::object_with_room(2);
    part["type"] = "reasoning_text";
    part["text"] = *text;
    content.push_back(std::move(part));
  }
  item["content"] = std::move(content);
  // Without encrypted reasoning the key is left out, not set to null.
  if (encrypted) item["encrypted_content"] = *encrypted;
  return item;
}

Json function_call_item(std::string_view call_id, std::string_view name,
                        std::string_view arguments) {
  Json item = json::object_with_room(6);
  item["id"] = tool_item_id(call_id);
  item["type"] = "function_call";
  item["status"] = "completed";
  item["call_id"] = call_id;
  item["name"] = name;
  // The arguments stay one JSON string and are not parsed, so an unfinished or invalid text is
  // carried as it is.
  item["arguments"] = arguments;
  return item;
}

// The total is copied, not computed: an input count of 7 alone gives 7 and two nulls.
Json usage_object(const std::optional<Usage>& usage) {
  if (!usage) return nullptr;
  Json out = json::object_with_room(3);
  out["input_tokens"] = counter(usage->input_tokens);
  out["output_tokens"] = counter(usage->output_tokens);
  out["total_tokens"] = counter(usage->total_tokens);
  return out;
}

Json completed_message_item(const StreamState& state) {
  return message_item(message_item_id(state), text_or_empty(state, keys::kText),
                      optional_text(state_text(state, keys::kRefusal)));
}

Json completed_reasoning_item(const StreamState& state) {
  return reasoning_item(reasoning_item_id(state), text_or_empty(state, keys::kReasoningText),
                        optional_text(state_text(state, keys::kReasoningEncrypted)));
}

Json response_object(const StreamState& state, std::string_view status,
                     const std::optional<Usage>& usage, const Json& error) {
  // Items already marked done are still withheld under any other status, such as "in_progress" or
  // "failed".
  bool closed = status == "completed" || status == "incomplete";
  Json incomplete = nullptr;
  if (status == "incomplete") {
    // Without a recorded reason the details stay null even for an incomplete response.
    if (const std::string* reason = state_text(state, keys::kIncompleteReason)) {
      incomplete = Json::object();
      incomplete["reason"] = *reason;
    }
  }
  // 23 is the number of fields assigned below; adjust it when adding or removing one.
  Json out = json::object_with_room(23);
  out["id"] = response_id(state);
  out["object"] = "response";
  out["created_at"] = 0;
  out["status"] = status;
  // Written whatever the status is, so the caller must pass an error only where one belongs.
  out["error"] = error;
  out["incomplete_details"] = std::move(incomplete);
  out["instructions"] = nullptr;
  out["max_output_tokens"] = nullptr;
  out["model"] = text_or_empty(state, keys::kResponseModel);
  out["output"] = closed ? output_list(state) : Json::array();
  out["parallel_tool_calls"] = true;
  out["previous_response_id"] = nullptr;
  out["reasoning"] = nullptr;
  out["store"] = false;
  out["temperature"] = nullptr;
  out["text"] = nullptr;
  out["tool_choice"] = "auto";
  out["tools"] = Json::array();
  out["top_p"] = nullptr;
  out["truncation"] = "disabled";
  out["usage"] = usage_object(usage);
  out["user"] = nullptr;
  out["metadata"] = Json::object();
  return out;
}

// The first source present wins, even if its text is empty. With "kept" recorded for index 2, an
// item without an id gets "kept" at index 2 but its own call id at index 3.
std::string function_call_item_key(const StreamState& state, const ResponsesItem& item,
                                   std::uint64_t output_index) {
  if (item.id) return *item.id;
  if (const std::string* key =
          state_text(state, neutral::stream::Key("response_tool_item_for_output:", output_index))) {
    return *key;
  }
  if (item.call_id) return *item.call_id;
  return neutral::stream::Key("function_call_item_", output_index).str();
}

std::string tool_item_id(std::string_view call_id) {
  return prefixed("fc_", call_id);
}

std::string tool_name_for(const StreamState& state, std::string_view call_id) {
  const std::string* name = state_text(state, neutral::stream::Key(keys::kToolName, call_id));
  // An empty name counts as missing, unlike the empty response id above.
  return name == nullptr || name->empty() ? std::string("function") : *name;
}

std::string tool_arguments(const StreamState& state, std::string_view call_id) {
  // The key is a temporary, but the view refers to the text in the state and is copied before
  // returning.
  return std::string(text_or_empty(state, neutral::stream::Key(keys::kToolArguments, call_id)));
}

std::uint64_t tool_output_index(const StreamState& state, std::string_view call_id) {
  return state.index(neutral::stream::Key(keys::kToolOutputIndex, call_id)).value_or(0);
}

Json function_call_item(const StreamState& state, std::string_view call_id) {
  // The name and arguments are temporaries that live until the call returns; the item keeps its
  // own copies.
  return function_call_item(call_id, tool_name_for(state, call_id), tool_arguments(state, call_id));
}

}  // namespace qb::api_bridge::openai_responses::stream
