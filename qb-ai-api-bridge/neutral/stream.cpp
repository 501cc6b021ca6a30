/*
 * Keeps what a translator must remember between the chunks of one stream, and turns blocks and
 * arguments into neutral events. StreamState is a map from text keys to JSON values; the push
 * functions set a mark in it and append their start event only when the mark was new, so they can
 * be called again for later chunks. Key composes such mark names cheaply. The argument helpers
 * build on each other: arguments_object goes through arguments_text and text_arguments_object to
 * parse_arguments.
 */
#include "qb-ai-api-bridge/neutral/stream.h"

#include <string>
#include <utility>

#include "core/json/document_reader.h"
#include "core/json/parse.h"
#include "core/text/unicode.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::neutral {

// The pointer leads into a map node, so it stays valid while other keys are added and ends when
// its own key is removed.
const Json* StreamState::get(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

Json* StreamState::get(std::string_view key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<Json> StreamState::insert(std::string_view key, Json value) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), std::move(value));
    return std::nullopt;
  }
  // Replaces the value inside the existing node, so a pointer got earlier for this key now sees
  // the new value.
  return std::exchange(it->second, std::move(value));
}

std::optional<Json> StreamState::remove(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The value is moved out first because erase destroys the node that holds it.
  Json value = std::move(it->second);
  entries_.erase(it);
  return value;
}

bool StreamState::mark_once(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), true);
    return true;
  }
  // The type is checked before get<bool>, so a text or number under the key counts as unmarked and
  // is overwritten with true below.
  bool was = it->second.is_boolean() && it->second.get<bool>();
  it->second = true;
  return !was;
}

bool StreamState::add_to_list(std::string_view key, std::string_view id) {
  Json* list = get(key);
  if (list == nullptr || !list->is_array()) {
    insert(key, Json::array());
    // Looked up again because the earlier pointer is null when the key was missing, and insert
    // gives back the old value, not the new one.
    list = get(key);
  }
  // A listed id returns before anything is changed. With ["a",1], adding "a" gives false and
  // leaves the 1 in place, while adding "b" drops it and gives ["a","b"].
  for (const Json& element : *list) {
    if (element.is_string() && element.get_ref<const std::string&>() == id) return false;
  }
  auto& elements = list->get_ref<Json::array_t&>();
  std::erase_if(elements, [](const Json& element) { return !element.is_string(); });
  elements.emplace_back(id);
  return true;
}

void StreamState::append_text(std::string_view key, std::string_view fragment) {
  Json* text = get(key);
  if (text != nullptr && text->is_string()) {
    text->get_ref<std::string&>().append(fragment);
  } else {
    insert(key, std::string(fragment));
  }
}

bool StreamState::marked(std::string_view key) const {
  const Json* value = get(key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::uint64_t> StreamState::index(std::string_view key) const {
  const Json* v = get(key);
  return v == nullptr ? std::nullopt : wire::non_negative_integer(*v);
}

namespace stream {

Key& Key::text(std::string_view piece) {
  // The buffer is used as long as nothing has spilled and the piece fits whole: with 118 bytes
  // held, a piece of 2 still fits and one of 3 spills. After a spill later pieces must go to
  // spill_, because view() reads that alone once it is not empty.
  if (spill_.empty() && size_ + piece.size() <= kCapacity) {
    piece.copy(buffer_ + size_, piece.size());
    size_ += piece.size();
    return *this;
  }
  // Copies the bytes gathered so far, so that spill_ holds the whole key and not just its tail.
  if (spill_.empty()) spill_.assign(buffer_, size_);
  spill_.append(piece);
  return *this;
}

Key& Key::number(std::uint64_t value) {
  // 20 digits are enough for the largest 64-bit value, 18446744073709551615. to_chars writes no
  // terminator, hence the length taken from its end pointer.
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

std::uint64_t next_output_index(StreamState& state) {
  // A stored value that is no non-negative integer also counts as 0. The first call returns 0 and
  // stores 1, the second returns 1 and stores 2.
  std::uint64_t next = state.index("nextIndex").value_or(0);
  state.insert("nextIndex", next + 1);
  return next;
}

void push_response_start(std::vector<BridgeStreamEvent>& events, StreamState& state,
                         std::optional<std::string> id, std::optional<std::string> model) {
  // The first call decides: an id or model that arrives with a later chunk is dropped, as the
  // event has already been appended.
  if (!state.mark_once("response_start")) return;
  events.emplace_back(ResponseStart{std::move(id), std::move(model), {}});
}

void push_message_start(std::vector<BridgeStreamEvent>& events, StreamState& state,
                        std::string_view id, Role role) {
  if (!state.mark_once(Key("message_start:").text(id))) return;
  events.emplace_back(MessageStart{role, std::string(id), {}});
}

void push_content_start(std::vector<BridgeStreamEvent>& events, StreamState& state,
                        std::uint64_t index, ContentBlock block) {
  // The temporary Key lives until the call returns, so the view taken from it is valid throughout;
  // mark_once copies the text if it has to store it.
  push_content_start(events, state, Key("content_start:", index), index, std::move(block));
}

void push_content_start(std::vector<BridgeStreamEvent>& events, StreamState& state,
                        std::string_view mark, std::uint64_t index, ContentBlock block) {
  if (state.mark_once(mark)) events.emplace_back(ContentBlockStart{index, std::move(block)});
}

std::string arguments_text(const Json& arguments) {
  if (arguments.is_string()) return arguments.get<std::string>();
  if (arguments.is_null()) return {};
  return json::to_compact(arguments);
}

std::optional<Json> parse_arguments(std::string_view text) {
  std::string_view trimmed = text::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  // Calls' arguments are small and many: one reader per thread keeps its node buffer between
  // them. A large text is read on its own so that the kept buffer stays small.
  constexpr std::size_t kReusedUpTo = 64 * 1024;
  // A text of exactly 65536 bytes still goes to the kept reader; one byte more gets its own parse.
  if (trimmed.size() > kReusedUpTo) {
    auto parsed = json::parse(trimmed);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  thread_local json::DocumentReader reader;
  auto parsed = reader.parse(trimmed);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Json text_arguments_object(std::string_view text) {
  auto parsed = parse_arguments(text);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  // parse_arguments gives none for blank and for malformed text alike, so blankness is tested
  // again here to tell {} from a wrapped text.
  if (!parsed && text::trim_unicode_whitespace(text).empty()) return Json::object();
  Json wrapped = Json::object();
  // Stores the text as given, outer white space included. "[1]" parses but is no object, so it
  // becomes {"value":"[1]"}, with the array kept as text.
  wrapped["value"] = text;
  return wrapped;
}

Json arguments_object(const Json& arguments) {
  if (arguments.is_object()) return arguments;
  // A null turns into empty text and so into {}, while the number 5 becomes {"value":"5"}.
  return text_arguments_object(arguments_text(arguments));
}

void push_block_events(std::vector<BridgeStreamEvent>& events, std::uint64_t index,
                       ContentBlock block) {
  // The block is copied here because it is still read for the delta and moved into the stop event
  // at the end. No mark is set or checked, so calling twice for one index appends the events
  // twice.
  events.emplace_back(ContentBlockStart{index, block});
  if (const auto* text = std::get_if<TextBlock>(&block)) {
    if (!text->text.empty()) events.emplace_back(TextDelta{index, text->text});
  } else if (const auto* reasoning = std::get_if<ReasoningBlock>(&block)) {
    if (reasoning->text && !reasoning->text->empty()) {
      events.emplace_back(ReasoningDelta{index, *reasoning->text});
    }
  } else if (const auto* call = std::get_if<ToolCallBlock>(&block)) {
    // Unlike text and reasoning, a call gets its delta even when its arguments are empty, since
    // the delta also carries the name and id.
    events.emplace_back(ToolCallDelta{call->name, call->id, arguments_text(call->arguments)});
  }
  events.emplace_back(ContentBlockStop{index, std::move(block)});
}

ContentBlock refusal_block(std::string text) {
  Json part = json::object_with_room(2);
  part["type"] = "refusal";
  part["refusal"] = std::move(text);
  return UnknownBlock{std::move(part)};
}

std::optional<std::string_view> refusal_text(const ContentBlock& block) {
  const auto* unknown = std::get_if<UnknownBlock>(&block);
  if (unknown == nullptr || !unknown->raw.is_object()) return std::nullopt;
  const Json* type = json::find_member(unknown->raw, "type");
  const Json* text = json::find_member(unknown->raw, "refusal");
  // Comparing as JSON makes a "type" that is no string simply unequal, so it needs no type check
  // of its own.
  if (type == nullptr || *type != "refusal" || text == nullptr || !text->is_string()) {
    return std::nullopt;
  }
  // The view points into the block's own JSON, so the block must outlive it and stay unchanged.
  return text->get_ref<const std::string&>();
}

std::optional<Error> upstream_error(const Json& chunk) {
  const Json* error = json::find_member(chunk, "error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  auto message = wire::string_member(*error, "message");
  return Error{message ? std::move(*message) : std::string("upstream stream error"), *error};
}

}  // namespace stream

}  // namespace qb::api_bridge::neutral
