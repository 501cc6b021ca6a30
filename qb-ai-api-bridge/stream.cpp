/*
 * Keeps the memory of one stream as JSON values under text keys, and builds neutral stream events
 * with its help. The push_ functions for starts ask mark_once first, so a repeated start adds no
 * event. They share one key space with next_output_index, so the key texts must stay distinct.
 * push_block_events works without the state and writes a whole block as start, delta and stop.
 */
#include "qb-ai-api-bridge/stream.h"

#include <string>
#include <utility>

#include "qb-ai-api-bridge/wire_read.h"

namespace qb::api_bridge {

// The pointer leads to the stored value itself, not a copy, so it must not be used after that key
// is removed.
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
  // Replaces the value and hands back the old one; nullopt above means the key was new.
  return std::exchange(it->second, std::move(value));
}

std::optional<Json> StreamState::remove(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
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
  // A key holding something other than true counts as not yet marked, and its value is
  // overwritten.
  bool was = it->second.is_boolean() && it->second.get<bool>();
  it->second = true;
  return !was;
}

std::optional<std::uint64_t> StreamState::index(std::string_view key) const {
  const Json* v = get(key);
  // Gives nullopt both for a missing key and for a value that is not accepted as a non-negative
  // integer.
  return v == nullptr ? std::nullopt : wire::non_negative_integer(*v);
}

namespace stream {

Key& Key::text(std::string_view piece) {
  // Short keys stay in the fixed buffer. The first piece that does not fit moves the text so far
  // into spill_, and later pieces go there too, so their order holds.
  if (spill_.empty() && size_ + piece.size() <= kCapacity) {
    piece.copy(buffer_ + size_, piece.size());
    size_ += piece.size();
    return *this;
  }
  if (spill_.empty()) spill_.assign(buffer_, size_);
  spill_.append(piece);
  return *this;
}

Key& Key::number(std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
  // room. It writes no terminating zero, hence the explicit length.
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

std::uint64_t next_output_index(StreamState& state) {
  // The first call returns 0 and stores 1, the next returns 1 and stores 2.
  std::uint64_t next = state.index("nextIndex").value_or(0);
  state.insert("nextIndex", next + 1);
  return next;
}

void push_response_start(std::vector<BridgeStreamEvent>& events, StreamState& state,
                         std::optional<std::string> id, std::optional<std::string> model) {
  // The first call wins: an id or model given later is dropped.
  if (!state.mark_once("response_start")) return;
  events.emplace_back(ResponseStart{std::move(id), std::move(model), {}});
}

void push_message_start(std::vector<BridgeStreamEvent>& events, StreamState& state,
                        std::string_view id, Role role) {
  // The prefix keeps a message with id "3" apart from content block 3.
  if (!state.mark_once(Key("message_start:").text(id))) return;
  events.emplace_back(MessageStart{role, std::string(id), {}});
}

void push_content_start(std::vector<BridgeStreamEvent>& events, StreamState& state,
                        std::uint64_t index, ContentBlock block) {
  if (!state.mark_once(Key("content_start:").number(index))) return;
  events.emplace_back(ContentBlockStart{index, std::move(block)});
}

std::string arguments_text(const Json& arguments) {
  // A string is taken as it stands, without quotes, since encoding it again would escape it twice.
  if (arguments.is_string()) return arguments.get<std::string>();
  if (arguments.is_null()) return {};
  return json::to_compact(arguments);
}

void push_block_events(std::vector<BridgeStreamEvent>& events, std::uint64_t index,
                       ContentBlock block) {
  // Copied here because the branches below still read the block; the move must wait for the stop
  // event.
  events.emplace_back(ContentBlockStart{index, block});
  if (const auto* text = std::get_if<TextBlock>(&block)) {
    if (!text->text.empty()) events.emplace_back(TextDelta{index, text->text});
  } else if (const auto* reasoning = std::get_if<ReasoningBlock>(&block)) {
    if (reasoning->text && !reasoning->text->empty()) {
      events.emplace_back(ReasoningDelta{index, *reasoning->text});
    }
  } else if (const auto* call = std::get_if<ToolCallBlock>(&block)) {
    // Sent even when the arguments are empty, so the call's name and id still get their delta.
    events.emplace_back(ToolCallDelta{call->name, call->id, arguments_text(call->arguments)});
  }
  events.emplace_back(ContentBlockStop{index, std::move(block)});
}

}  // namespace stream

}  // namespace qb::api_bridge
