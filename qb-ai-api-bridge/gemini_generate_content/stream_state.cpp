/*
 * Keeps block indexes and collected tool calls as keyed entries of the StreamState passed in, so
 * calls work together only on the same state. Text and reasoning blocks draw indexes from one
 * counter, and closing one removes its entry and marks the index done. A tool call is listed by
 * remember_pending_tool_call, filled by state_text and turned into a part by a flush, which
 * follows the list: arguments of an unlisted id stay behind.
 */
#include "qb-ai-api-bridge/gemini_generate_content/stream_state.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "qb-ai-api-bridge/gemini_generate_content/parts.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::gemini_generate_content::stream {

namespace {

using json::Json;
using neutral::BridgeStreamEvent;
using neutral::ContentBlockStop;
using neutral::Extensions;
using neutral::StreamState;

// The done mark stays in the state, so an index stored again after its stop gives no second
// ContentBlockStop.
void stop_once(StreamState& state, std::uint64_t index, std::vector<BridgeStreamEvent>& events) {
  if (state.mark_once(neutral::stream::Key(kContentDone, index))) {
    events.emplace_back(ContentBlockStop{index, std::nullopt});
  }
}

// The entry goes even when its value is no non-negative integer; the caller then gets nothing and
// sends no stop.
std::optional<std::uint64_t> removed_index(StreamState& state, std::string_view key) {
  auto value = state.remove(key);
  return value ? wire::non_negative_integer(*value) : std::nullopt;
}

// The functionCall part of the collected call `id`, whose entries it forgets.
Json take_call_part(StreamState& state, std::string_view id) {
  // These optionals own the strings that the pointers below look into, so they have to live until
  // the part is built.
  auto name = state.remove(neutral::stream::Key(kToolName, id));
  auto args = state.remove(neutral::stream::Key(kToolArgs, id));
  auto signature = state.remove(neutral::stream::Key(kToolSignature, id));
  const auto* name_text = name ? name->get_ptr<const std::string*>() : nullptr;
  const auto* args_text = args ? args->get_ptr<const std::string*>() : nullptr;
  const auto* signature_text = signature ? signature->get_ptr<const std::string*>() : nullptr;
  // A missing, empty or non-string name falls back to the id; missing arguments are passed on as
  // empty text.
  return content::function_call_part(
      std::string(id),
      std::string(name_text != nullptr && !name_text->empty() ? std::string_view(*name_text) : id),
      neutral::stream::text_arguments_object(args_text != nullptr ? *args_text : std::string()),
      signature_text != nullptr ? std::optional<std::string_view>(*signature_text) : std::nullopt);
}

}  // namespace

std::uint64_t next_content_index(StreamState& state) {
  // The entry holds the next free index: an absent one returns 0 and stores 1.
  std::uint64_t n = state.index(kNextContentIndex).value_or(0);
  state.insert(kNextContentIndex, n + 1);
  return n;
}

std::uint64_t content_index_for(StreamState& state, std::string_view key) {
  if (auto open = state.index(key)) return *open;
  std::uint64_t n = next_content_index(state);
  state.insert(key, n);
  return n;
}

void close_content(StreamState& state, std::string_view key,
                   std::vector<BridgeStreamEvent>& events) {
  if (auto index = removed_index(state, key)) stop_once(state, *index, events);
}

void close_text_and_reasoning(StreamState& state, std::vector<BridgeStreamEvent>& events) {
  auto text = removed_index(state, kTextIndex);
  auto reasoning = removed_index(state, kReasoningIndex);
  // With text at 3 and reasoning at 1, the swap makes the stops go out as 1, then 3.
  if (text && reasoning && *reasoning < *text) std::swap(text, reasoning);
  if (text) stop_once(state, *text, events);
  if (reasoning) stop_once(state, *reasoning, events);
}

void remember_pending_tool_call(StreamState& state, std::string_view id, std::string_view name,
                                const Extensions* extensions) {
  std::string_view call_id = id.empty() ? kUnnamedCallId : id;
  state.add_to_list(kPendingToolOrder, call_id);
  // An empty name or a missing signature leaves the stored one alone; a later one replaces it.
  if (!name.empty()) state.insert(neutral::stream::Key(kToolName, call_id), name);
  if (auto signature = content::extension_thought_signature(extensions)) {
    state.insert(neutral::stream::Key(kToolSignature, call_id), std::string(*signature));
  }
}

void state_text(StreamState& state, std::string_view id, std::string_view fragment) {
  if (fragment.empty()) return;
  // The id is used as given: for a call without one, pass kUnnamedCallId, the key under which the
  // flushes look.
  state.append_text(neutral::stream::Key(kToolArgs, id), fragment);
}

std::vector<Json> flush_pending_tool_calls(StreamState& state) {
  std::vector<Json> parts;
  auto order = state.remove(kPendingToolOrder);
  if (!order || !order->is_array()) return parts;
  parts.reserve(order->size());
  for (const Json& element : *order) {
    const auto* id = element.get_ptr<const std::string*>();
    if (id != nullptr) parts.push_back(take_call_part(state, *id));
  }
  return parts;
}

std::optional<Json> flush_pending_tool_call(StreamState& state, std::string_view id) {
  std::string_view call_id = id.empty() ? kUnnamedCallId : id;
  Json* order = state.get(kPendingToolOrder);
  if (order == nullptr || !order->is_array()) return std::nullopt;
  auto listed = std::find_if(order->begin(), order->end(), [&](const Json& element) {
    const auto* text = element.get_ptr<const std::string*>();
    return text != nullptr && *text == call_id;
  });
  if (listed == order->end()) return std::nullopt;
  // Erasing in place keeps the remaining calls in order for a later flush. An emptied list is
  // removed whole, after which `order` must not be used.
  order->erase(listed);
  if (order->empty()) state.remove(kPendingToolOrder);
  return take_call_part(state, call_id);
}

}  // namespace qb::api_bridge::gemini_generate_content::stream
