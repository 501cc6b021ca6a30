/*
 * Keeps the bookkeeping of a streamed answer in the key-value StreamState: which content blocks
 * are open, which index comes next and which tool calls are still being collected. Blocks get an
 * index on first use and lose it when closed, with at most one stop event for an index. Tool calls
 * arrive in pieces, are gathered by id, and leave together as function call parts when flushed.
 */
#include "qb-ai-api-bridge/gemini_generate_content_stream_state.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/json/parse.h"
#include "core/text/unicode.h"
#include "qb-ai-api-bridge/gemini_generate_content.h"
#include "qb-ai-api-bridge/wire_read.h"

namespace qb::api_bridge::gemini_generate_content::stream {

namespace {

void stop_once(StreamState& state, std::uint64_t index, std::vector<BridgeStreamEvent>& events) {
  if (state.mark_once(state_key(kContentDone, std::to_string(index)))) {
    events.emplace_back(ContentBlockStop{index, std::nullopt});
  }
}

// Taking the key out is what closes the block: a later content_index_for with the same key then
// hands out a new index.
std::optional<std::uint64_t> removed_index(StreamState& state, std::string_view key) {
  auto value = state.remove(key);
  return value ? wire::non_negative_integer(*value) : std::nullopt;
}

// Blank text gives {}, and an object is used as parsed. Anything else is wrapped as the original
// string, so [1,2] becomes {"value":"[1,2]"} and a cut-off {"a": is kept as text too.
Json call_arguments(const std::string& text) {
  if (text::trim_unicode_whitespace(text).empty()) return Json::object();
  auto parsed = json::parse(text);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  Json wrapped = Json::object();
  wrapped["value"] = text;
  return wrapped;
}

}  // namespace

std::string state_key(std::string_view prefix, std::string_view rest) {
  std::string key;
  key.reserve(prefix.size() + rest.size());
  key.append(prefix).append(rest);
  return key;
}

std::uint64_t next_content_index(StreamState& state) {
  // The stored number is the next free index, so the first block gets 0 and leaves 1 behind.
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
  // Stops go out in index order: with text at 2 and reasoning at 1 the two are swapped, and 1
  // stops before 2.
  if (text && reasoning && *reasoning < *text) std::swap(text, reasoning);
  if (text) stop_once(state, *text, events);
  if (reasoning) stop_once(state, *reasoning, events);
}

// Calls without an id share one entry under kUnnamedCallId. An id is listed once, at its first
// appearance, and that order is the order of the flush; an empty name leaves an earlier one in
// place.
void remember_pending_tool_call(StreamState& state, std::string_view id, std::string_view name) {
  std::string_view call_id = id.empty() ? kUnnamedCallId : id;
  auto removed = state.remove(kPendingToolOrder);
  Json order = removed && removed->is_array() ? std::move(*removed) : Json::array();
  bool listed = std::any_of(order.begin(), order.end(), [&](const Json& element) {
    const auto* text = element.get_ptr<const std::string*>();
    return text != nullptr && *text == call_id;
  });
  if (!listed) order.push_back(call_id);
  state.insert(kPendingToolOrder, std::move(order));
  if (!name.empty()) state.insert(state_key(kToolName, call_id), name);
}

// The id is used as given, with no substitute for an empty one, so it must equal the id listed by
// remember_pending_tool_call for the flush to find the text. Fragments are only joined here: {"a"
// and :1} are not parsed until the flush.
void state_text(StreamState& state, std::string_view id, std::string_view fragment) {
  if (fragment.empty()) return;
  std::string key = state_key(kToolArgs, id);
  auto previous = state.remove(key);
  std::string text;
  if (previous && previous->is_string()) text = std::move(previous->get_ref<std::string&>());
  text.append(fragment);
  state.insert(key, std::move(text));
}

// Removes the order, names and arguments as it reads them, so a second flush without new calls
// returns nothing. Arguments under an id that was never listed are not picked up.
std::vector<Json> flush_pending_tool_calls(StreamState& state) {
  std::vector<Json> parts;
  auto order = state.remove(kPendingToolOrder);
  if (!order || !order->is_array()) return parts;
  parts.reserve(order->size());
  for (const Json& element : *order) {
    const auto* id = element.get_ptr<const std::string*>();
    if (id == nullptr) continue;
    auto name = state.remove(state_key(kToolName, *id));
    auto args = state.remove(state_key(kToolArgs, *id));
    const auto* name_text = name ? name->get_ptr<const std::string*>() : nullptr;
    const auto* args_text = args ? args->get_ptr<const std::string*>() : nullptr;
    // A call that never received a name goes out with its id as the name, and one without
    // arguments gets {}.
    parts.push_back(content::function_call_part(
        *id, name_text != nullptr && !name_text->empty() ? *name_text : *id,
        call_arguments(args_text != nullptr ? *args_text : std::string()), std::nullopt));
  }
  return parts;
}

}  // namespace qb::api_bridge::gemini_generate_content::stream
