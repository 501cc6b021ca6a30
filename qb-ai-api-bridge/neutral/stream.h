#pragma once

// The per-stream state of the translators and the helpers that append neutral events.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::neutral {

// The memory of one client stream: translators keep their bookkeeping under keys of their own.
// A mark is JSON true, an index a non-negative integer, an id or name a string. Lookups take a
// view, so finding an entry builds no key.
class StreamState {
 public:
  const Json* get(std::string_view key) const;
  // The entry under `key` for changing it in place (a text appended to, an array extended).
  Json* get(std::string_view key);
  // Sets `key`, giving back the value it held before.
  std::optional<Json> insert(std::string_view key, Json value);
  std::optional<Json> remove(std::string_view key);
  // Stores true under `key`; true when the key did not hold true before (any other value counts
  // as unmarked).
  bool mark_once(std::string_view key);
  // Whether `key` holds true.
  bool marked(std::string_view key) const;
  // Appends `id` to the list under `key` unless a string equal to it is listed, dropping what is
  // no string; another value under the key counts as an empty list. True when it was added.
  bool add_to_list(std::string_view key, std::string_view id);
  // Appends `fragment` to the text under `key` in place; another value counts as empty text.
  void append_text(std::string_view key, std::string_view fragment);
  // The non-negative integer under `key`, if it holds one.
  std::optional<std::uint64_t> index(std::string_view key) const;

  const std::map<std::string, Json, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, Json, std::less<>> entries_;
};

namespace stream {

// A state key put together from pieces without allocating while it fits a small buffer, so a
// lookup of a composed key builds no string: Key("openaiChatContentIndex:").number(c).text(":").
class Key {
 public:
  explicit Key(std::string_view prefix) { text(prefix); }
  // `prefix` followed by a name or by a number's decimal digits.
  Key(std::string_view prefix, std::string_view name) : Key(prefix) { text(name); }
  Key(std::string_view prefix, std::uint64_t number) : Key(prefix) { this->number(number); }
  Key& text(std::string_view piece);
  Key& number(std::uint64_t value);
  std::string_view view() const {
    return spill_.empty() ? std::string_view(buffer_, size_) : spill_;
  }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

 private:
  static constexpr std::size_t kCapacity = 120;
  char buffer_[kCapacity];
  std::size_t size_ = 0;
  std::string spill_;  // the whole key once it outgrows the buffer
};

// The output index allocator of a client stream, shared by the Responses, chat and Anthropic
// encoders under "nextIndex": returns the stored counter (0 when absent) and stores it plus one.
std::uint64_t next_output_index(StreamState& state);

// Appends the answer's ResponseStart once per stream (the "response_start" mark).
void push_response_start(std::vector<BridgeStreamEvent>& events, StreamState& state,
                         std::optional<std::string> id, std::optional<std::string> model);

// Appends the MessageStart of message `id` once per stream (the "message_start:" + id mark).
void push_message_start(std::vector<BridgeStreamEvent>& events, StreamState& state,
                        std::string_view id, Role role);

// Appends a ContentBlockStart once per index (the "content_start:" + index mark).
void push_content_start(std::vector<BridgeStreamEvent>& events, StreamState& state,
                        std::uint64_t index, ContentBlock block);
// The same under a mark of the caller's (a decoder whose indexes repeat per choice).
void push_content_start(std::vector<BridgeStreamEvent>& events, StreamState& state,
                        std::string_view mark, std::uint64_t index, ContentBlock block);

// Appends the events of one finished block at `index`: its start, at most one delta carrying
// the whole text or call, and its stop.
void push_block_events(std::vector<BridgeStreamEvent>& events, std::uint64_t index,
                       ContentBlock block);

// The arguments of a call as text: a JSON string's own text, null as "", any other value as its
// compact JSON text.
std::string arguments_text(const Json& arguments);

// A call's arguments text read as JSON: the value its text parses to once Unicode white space
// around it is trimmed; none for blank text or text that is not one JSON value.
std::optional<Json> parse_arguments(std::string_view text);

// A call's arguments as the object a kind whose calls take one needs (Anthropic "input", Gemini
// "args"): an object stays as it is; otherwise, as text (arguments_text), blank text gives {}, text
// that parses to an object gives that object, and anything else {"value": the text}.
Json text_arguments_object(std::string_view text);
Json arguments_object(const Json& arguments);

// A refusal is carried as an unknown block holding the part {"type": "refusal", "refusal":
// text}, the form OpenAI content gives it.
ContentBlock refusal_block(std::string text);
// The text of a refusal block; none for any other block.
std::optional<std::string_view> refusal_text(const ContentBlock& block);

// The failure an upstream reports inside its stream as a chunk with an "error" object ({"error":
// {"message": ...}}): an Error with that message ("upstream stream error" when it has none) and
// the object as raw; none for any other chunk.
std::optional<Error> upstream_error(const Json& chunk);

}  // namespace stream

}  // namespace qb::api_bridge::neutral
