/*
 * Repairs the message history of a chat request so that tool calls are followed by their results
 * and assistant messages regain the reasoning that belonged to them. repair_chat_history drives
 * it: tool outputs are gathered by call id from the client request and the upstream request, and
 * the upstream messages are then rebuilt around them. Reasoning is read from the client request by
 * one collector per API into a ReasoningReplay, keyed by call id or by a fingerprint of the text.
 * The last step looks up those same keys for the upstream messages, which is why recording and
 * lookup must share content_fingerprint. Collecting has to come before filling.
 */
#include "qb-ai-api-bridge/compat/history.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/text/unicode.h"
#include "qb-ai-api-bridge/compat/compat.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::compat {

namespace {

using json::Json;
using neutral::ApiType;

// Accepts a null pointer, so the result of find_member can be passed straight in.
bool string_is(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool member_is(const Json& obj, std::string_view key, std::string_view text) {
  return obj.is_object() && string_is(json::find_member(obj, key), text);
}

// The first of `keys` that the object has, whatever its value.
const Json* first_present(const Json& obj, std::initializer_list<std::string_view> keys) {
  // A key that is present ends the search even if its value is null or of the wrong type. For
  // {"call_id":null,"id":"x"} the caller gets the null and not "x".
  for (auto key : keys) {
    if (const Json* v = json::find_member(obj, key)) return v;
  }
  return nullptr;
}

bool is_blank_text(std::string_view text) {
  return text::trim_unicode_whitespace(text).empty();
}

// The non-empty string "key" of an object.
std::optional<std::string_view> non_empty_string(const Json& obj, std::string_view key) {
  // The returned view points into the string held by obj, so it must not outlive that object or a
  // change to the member.
  const Json* v = json::find_member(obj, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return {};
  return v->get_ref<const std::string&>();
}

// The id and output of a function_call_output item.
std::optional<std::pair<std::string, std::string>> function_call_output(const Json& item) {
  // Without a string id there is no entry. "content" is read only if "output" is absent; an
  // "output" of null wins and gives an empty text.
  const Json* id = first_present(item, {"call_id", "tool_call_id", "id"});
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const Json* output = json::find_member(item, "output");
  if (output == nullptr) output = json::find_member(item, "content");
  return std::pair{id->get<std::string>(), output == nullptr ? "" : tool_output_text(*output)};
}

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // Mixes the four state words once. The steps depend on each other's results, so their order is
  // part of the hash.
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  auto byte = [&](std::size_t k) {
    // The detour through unsigned char stops bytes from 0x80 up from being sign-extended, which
    // would set all the higher bits of the word.
    return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[k]));
  };
  // Length rounded down to a multiple of 8: for 13 bytes, whole is 8 and 5 bytes are left for the
  // final word.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t k = 0; k < whole; k += 8) {
    std::uint64_t m = 0;
    // Puts the first byte lowest by shifting, so the word does not depend on the byte order of the
    // machine.
    for (int b = 0; b < 8; ++b) m |= byte(k + static_cast<std::size_t>(b)) << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The low eight bits of the length take the top byte. At most 7 bytes are left over and fill the
  // 56 bits below it, so the two never overlap.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t k = whole; k < bytes.size(); ++k) last |= byte(k) << (8 * (k - whole));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// True only for an assistant message that carries nothing: no "tool_calls" member, not even a null
// or empty one, no reasoning text beyond whitespace, and blank content.
bool is_blank_assistant(const Json& message) {
  if (!member_is(message, "role", "assistant")) return false;
  if (json::find_member(message, "tool_calls") != nullptr) return false;
  const Json* reasoning = json::find_member(message, "reasoning_content");
  if (reasoning != nullptr && reasoning->is_string() &&
      !is_blank_text(reasoning->get_ref<const std::string&>())) {
    return false;
  }
  return is_blank_content(json::find_member(message, "content"));
}

// The call ids of an assistant message's "tool_calls" array (none when it is not one).
std::vector<std::string> tool_call_ids(const Json& message) {
  if (!member_is(message, "role", "assistant")) return {};
  const Json* calls = json::find_member(message, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return {};
  // Calls without a string id are left out, so the list can be shorter than "tool_calls", or empty
  // although there are calls.
  return collect_ids(calls->get_ref<const Json::array_t&>());
}

// Calls `read(turn, parts)` for each element of the body's `list` array whose "role" is `role`
// and whose `parts` member is an array, then records the turn's reasoning for its texts.
template <class Read>
void for_each_turn(ReasoningReplay& replay, const Json& body, std::string_view list,
                   std::string_view role, std::string_view parts, Read read);

// One assistant turn of a client history being read for reasoning: the reasoning in force and
// the turn's texts.
struct TurnReasoning {
  std::optional<std::string> current;
  std::string texts;

  // Records the joined texts of the turn under the reasoning that was in force last. A turn that
  // lacks either one records nothing.
  void finish(ReasoningReplay& replay) const {
    if (!current || texts.empty()) return;
    // Wrapping the texts in a JSON string lets content_fingerprint take them. It joins the parts
    // of an array in the same way, so texts "a" and "b" match a later message with the content
    // "ab" as well as one with two parts.
    Json content = texts;
    record_reasoning_for_content(replay, &content, *current);
  }
};

template <class Read>
void for_each_turn(ReasoningReplay& replay, const Json& body, std::string_view list,
                   std::string_view role, std::string_view parts, Read read) {
  const Json* elements = json::find_member(body, list);
  if (elements == nullptr || !elements->is_array()) return;
  for (const auto& element : *elements) {
    if (!member_is(element, "role", role)) continue;
    const Json* items = json::find_member(element, parts);
    if (items == nullptr || !items->is_array()) continue;
    // A fresh state for each turn keeps the reasoning of one turn from being credited to the next.
    TurnReasoning turn;
    for (const auto& item : *items) {
      if (item.is_object()) read(turn, item);
    }
    turn.finish(replay);
  }
}

}  // namespace

// Strings come out without quotes, null becomes an empty text, and anything else is written as
// compact JSON, so an object {"ok":true} becomes exactly that text.
std::string tool_output_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json::to_compact(value);
}

Json tool_output_message(std::string_view id, std::string_view text) {
  Json message = Json::object();
  message["role"] = "tool";
  message["tool_call_id"] = id;
  message["content"] = text;
  return message;
}

// Takes results in either form, messages with the role "tool" or items of type
// "function_call_output". A later result with the same id replaces the earlier one, and a missing
// "content" is stored as an empty text.
void collect_chat_tool_outputs(const Json& body, ToolOutputs& outputs) {
  const Json* messages = json::find_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return;
  for (const auto& message : *messages) {
    if (!message.is_object()) continue;
    if (member_is(message, "role", "tool")) {
      const Json* id = first_present(message, {"tool_call_id", "call_id", "id"});
      if (id == nullptr || !id->is_string()) continue;
      const Json* content = json::find_member(message, "content");
      outputs.insert_or_assign(id->get<std::string>(),
                               content == nullptr ? "" : tool_output_text(*content));
    } else if (member_is(message, "type", "function_call_output")) {
      if (auto entry = function_call_output(message)) {
        outputs.insert_or_assign(std::move(entry->first), std::move(entry->second));
      }
    }
  }
}

// Reads the same kind of item from the "input" list of a Responses request and adds to whatever
// outputs already holds, replacing entries with the same id.
void collect_responses_tool_outputs(const Json& body, ToolOutputs& outputs) {
  const Json* input = json::find_member(body, "input");
  if (input == nullptr || !input->is_array()) return;
  for (const auto& item : *input) {
    if (!member_is(item, "type", "function_call_output")) continue;
    if (auto entry = function_call_output(item)) {
      outputs.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }
  }
}

// Turns a tool result in either form into its call id and a uniform "tool" message. An empty
// result means that the message is no usable tool result, which fill_missing_tool_results uses to
// find the end of a group.
std::optional<std::pair<std::string, Json>> tool_result_entry(const Json& message,
                                                              const ToolOutputs& outputs) {
  if (!message.is_object()) return std::nullopt;
  if (member_is(message, "role", "tool")) {
    const Json* id = first_present(message, {"tool_call_id", "call_id", "id"});
    if (id == nullptr || !id->is_string()) return std::nullopt;
    const auto& call_id = id->get_ref<const std::string&>();
    std::string text;
    // A "content" that is present wins even if it is null, which gives an empty text. The gathered
    // outputs are asked only if the member is absent.
    if (const Json* content = json::find_member(message, "content")) {
      text = tool_output_text(*content);
    } else if (auto stored = outputs.find(call_id); stored != outputs.end()) {
      text = stored->second;
    }
    return std::pair{call_id, tool_output_message(call_id, text)};
  }
  if (member_is(message, "type", "function_call_output")) {
    auto entry = function_call_output(message);
    if (!entry) return std::nullopt;
    Json built = tool_output_message(entry->first, entry->second);
    return std::pair{std::move(entry->first), std::move(built)};
  }
  return std::nullopt;
}

bool is_blank_content(const Json* content) {
  if (content == nullptr || content->is_null()) return true;
  if (content->is_string()) return is_blank_text(content->get_ref<const std::string&>());
  if (!content->is_array()) return false;
  // An empty array passes this test and so counts as blank. A single part without a string "text",
  // an image for instance, makes the content not blank.
  return std::all_of(content->begin(), content->end(), [](const Json& part) {
    const Json* text = json::find_member(part, "text");
    return text != nullptr && text->is_string() &&
           is_blank_text(text->get_ref<const std::string&>());
  });
}

// Rebuilds the list so that each assistant message with call ids is directly followed by one
// result per call. For calls a and b followed by a result for b, a second one for b and a user
// message, the outcome is the assistant message, the first result for b, a result for a from
// outputs or else kMissingToolOutput, and then the user message.
void fill_missing_tool_results(const ToolOutputs& outputs, Json& body) {
  Json* messages = json::find_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return;
  auto& old = messages->get_ref<Json::array_t&>();
  Json::array_t rebuilt;
  rebuilt.reserve(old.size());
  std::size_t at = 0;
  while (at < old.size()) {
    Json& message = old[at];
    // The ids are copied out before the message is moved into the new list below.
    std::vector<std::string> ids = tool_call_ids(message);
    if (!ids.empty()) {
      rebuilt.push_back(std::move(message));
      std::vector<bool> answered(ids.size(), false);
      ++at;
      for (; at < old.size(); ++at) {
        // A blank assistant message between a call and its results is dropped, so it does not end
        // the group.
        if (is_blank_assistant(old[at])) continue;
        auto entry = tool_result_entry(old[at], outputs);
        // The first message that is no tool result ends the group. The index stays on it, so the
        // outer loop handles it next.
        if (!entry) break;
        auto found = std::find(ids.begin(), ids.end(), entry->first);
        // Results for an id this message did not call are dropped, and so are repeated results for
        // a call already answered.
        if (found == ids.end()) continue;
        auto slot = static_cast<std::size_t>(found - ids.begin());
        if (answered[slot]) continue;
        answered[slot] = true;
        rebuilt.push_back(std::move(entry->second));
      }
      // Calls still open get their results after those that were found, in the order of the calls.
      for (std::size_t k = 0; k < ids.size(); ++k) {
        if (answered[k]) continue;
        auto stored = outputs.find(ids[k]);
        rebuilt.push_back(tool_output_message(
            ids[k], stored == outputs.end() ? kMissingToolOutput : stored->second));
      }
      continue;
    }
    // Outside a group a tool result has no call in front of it and is dropped, as are blank
    // assistant messages. Everything else moves over unchanged.
    if (!is_blank_assistant(message) && !tool_result_entry(message, outputs)) {
      rebuilt.push_back(std::move(message));
    }
    ++at;
  }
  old = std::move(rebuilt);
}

// Builds a key from the byte length of the text, a colon and sixteen hexadecimal digits of its
// hash, so "ab" gives "2:" and the digits. A string and an array of parts with the same joined
// text share a key, which lets a turn match even if its text was split differently. Content
// without text has no key.
std::optional<std::string> content_fingerprint(const Json* content) {
  if (content == nullptr || content->is_null()) return std::nullopt;
  std::string text;
  if (content->is_array()) {
    for (const auto& part : *content) {
      const Json* t = json::find_member(part, "text");
      if (t != nullptr && t->is_string()) text += t->get_ref<const std::string&>();
    }
  } else if (content->is_string()) {
    text = content->get<std::string>();
  } else {
    text = json::to_compact(*content);
  }
  if (text.empty()) return std::nullopt;
  // Taken before the extra byte is appended: the prefix counts the text alone, while the hash
  // covers the text and that byte.
  const std::size_t length = text.size();
  text.push_back(static_cast<char>(0xff));
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t hash = siphash13(text);
  std::string out = std::to_string(length) + ":";
  // Goes from the highest four bits to the lowest, from shift 60 down to 0, so leading zeros are
  // kept and the width is fixed.
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(hash >> shift) & 0xf]);
  return out;
}

void record_reasoning_for_call(ReasoningReplay& replay, std::string_view call_id,
                               std::string_view reasoning) {
  // An empty reasoning is ignored and so cannot wipe out one recorded earlier for the same call. A
  // non-empty one replaces it.
  if (reasoning.empty()) return;
  replay.by_call_id.insert_or_assign(std::string(call_id), std::string(reasoning));
}

// Returns whether something was stored. collect_responses_reasoning depends on this to decide if
// the reasoning in force has been used up.
bool record_reasoning_for_content(ReasoningReplay& replay, const Json* content,
                                  std::string_view reasoning) {
  if (reasoning.empty()) return false;
  auto fingerprint = content_fingerprint(content);
  if (!fingerprint) return false;
  replay.by_content.insert_or_assign(std::move(*fingerprint), std::string(reasoning));
  return true;
}

// A thinking block sets the reasoning for the blocks after it. With thinking "p", tool_use t1,
// thinking "q" and text "hi", t1 is stored with "p" and "hi" with "q". The text is recorded only
// when the turn ends, so it takes the last reasoning even if it stood before it.
void collect_anthropic_reasoning(ReasoningReplay& replay, const Json& client_request) {
  for_each_turn(replay, client_request, "messages", "assistant", "content",
                [&](TurnReasoning& turn, const Json& block) {
                  const Json* type = json::find_member(block, "type");
                  if (string_is(type, "thinking") || string_is(type, "redacted_thinking")) {
                    const Json* value = json::find_member(block, "thinking");
                    if (value == nullptr) value = json::find_member(block, "text");
                    if (value != nullptr && value->is_string() &&
                        !value->get_ref<const std::string&>().empty()) {
                      turn.current = value->get<std::string>();
                    } else {
                      // A thinking block without readable text clears the reasoning, so that later
                      // calls are not credited with that of an earlier block.
                      turn.current.reset();
                    }
                  } else if (string_is(type, "tool_use")) {
                    const Json* id = json::find_member(block, "id");
                    if (turn.current && id != nullptr && id->is_string()) {
                      record_reasoning_for_call(replay, id->get_ref<const std::string&>(),
                                                *turn.current);
                    }
                  } else if (string_is(type, "text")) {
                    if (auto text = wire::string_member(block, "text")) turn.texts += *text;
                  }
                });
}

// Works like the Anthropic collector on "model" turns, but a thought with an empty or missing text
// leaves the earlier reasoning in force and does not clear it.
void collect_gemini_reasoning(ReasoningReplay& replay, const Json& client_request) {
  for_each_turn(replay, client_request, "contents", "model", "parts",
                [&](TurnReasoning& turn, const Json& part) {
                  const Json* thought = json::find_member(part, "thought");
                  const Json* call = json::find_member(part, "functionCall");
                  if (thought != nullptr && thought->is_boolean() && thought->get<bool>()) {
                    if (auto text = non_empty_string(part, "text")) {
                      turn.current = std::string(*text);
                    }
                  } else if (call != nullptr && call->is_object()) {
                    // Leaves only the lambda: this call is passed over and the turn goes on with
                    // its next part.
                    if (!turn.current) return;
                    const Json* id = json::find_member(*call, "id");
                    // If the call has no string id its function name becomes the key, so several
                    // calls of one function then share an entry and the last one stands.
                    if (id == nullptr || !id->is_string()) id = json::find_member(*call, "name");
                    if (id != nullptr && id->is_string()) {
                      record_reasoning_for_call(replay, id->get_ref<const std::string&>(),
                                                *turn.current);
                    }
                  } else if (auto text = wire::string_member(part, "text")) {
                    turn.texts += *text;
                  }
                });
}

// The input is one flat list, so the state runs across items until something resets it. A call may
// come before its reasoning and waits in pending. For call c1, reasoning "r", call c2 and an
// assistant message "ok", all three are stored with "r", and the message then ends the group.
void collect_responses_reasoning(ReasoningReplay& replay, const Json& client_request) {
  const Json* input = json::find_member(client_request, "input");
  if (input == nullptr || !input->is_array()) return;
  std::optional<std::string> current;
  std::vector<std::string> pending;
  auto reset = [&] {
    current.reset();
    pending.clear();
  };
  for (const auto& item : *input) {
    if (!item.is_object()) {
      reset();
      continue;
    }
    const Json* type = json::find_member(item, "type");
    // An item without a string "type" is treated as a message, and its role decides what happens.
    if (type == nullptr || !type->is_string() || string_is(type, "message")) {
      if (!member_is(item, "role", "assistant")) {
        reset();
      } else if (current && record_reasoning_for_content(replay, json::find_member(item, "content"),
                                                         *current)) {
        reset();
      }
    } else if (string_is(type, "reasoning")) {
      std::string text;
      if (auto encrypted = wire::string_member(item, "encrypted_content")) {
        // A value that is no valid marker decodes to nothing and leaves text empty, so the
        // reasoning_text parts of "content" are tried next.
        text = decode_reasoning_marker(*encrypted).value_or("");
      }
      if (text.empty()) {
        const Json* content = json::find_member(item, "content");
        if (content == nullptr || !content->is_array()) continue;
        for (const auto& part : *content) {
          if (auto piece = reasoning_text_of_part(part)) text += *piece;
        }
      }
      // A reasoning item without text changes nothing: the current reasoning and the waiting calls
      // both stay.
      if (text.empty()) continue;
      for (const auto& id : pending) record_reasoning_for_call(replay, id, text);
      pending.clear();
      current = std::move(text);
    } else if (string_is(type, "function_call")) {
      const Json* id = json::find_member(item, "call_id");
      if (id == nullptr) id = json::find_member(item, "id");
      if (id == nullptr || !id->is_string()) continue;
      if (current) {
        record_reasoning_for_call(replay, id->get_ref<const std::string&>(), *current);
      } else {
        pending.push_back(id->get<std::string>());
      }
    } else {
      // Any other item type ends the group, "function_call_output" included, so calls after a tool
      // result need reasoning of their own.
      reset();
    }
  }
}

// Adds "reasoning_content" to assistant messages that lack the member; one that is present is
// kept, whatever its value. A message with a "tool_calls" array gets the reasoning of the first
// call id that has an entry, or else the placeholder. Other messages are looked up by fingerprint
// and stay unchanged without a match, so the placeholder never reaches them.
void fill_chat_reasoning_content(const ReasoningReplay& replay, Json& body,
                                 std::string_view placeholder) {
  Json* messages = json::find_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return;
  for (auto& message : *messages) {
    if (!member_is(message, "role", "assistant")) continue;
    if (json::find_member(message, "reasoning_content") != nullptr) continue;
    const Json* calls = json::find_member(message, "tool_calls");
    if (calls != nullptr && calls->is_array()) {
      std::string reasoning(placeholder);
      for (const auto& id : collect_ids(calls->get_ref<const Json::array_t&>())) {
        if (auto found = replay.by_call_id.find(id); found != replay.by_call_id.end()) {
          reasoning = found->second;
          break;
        }
      }
      json::set_member(message, "reasoning_content", std::move(reasoning));
      continue;
    }
    auto fingerprint = content_fingerprint(json::find_member(message, "content"));
    if (!fingerprint) continue;
    if (auto found = replay.by_content.find(*fingerprint); found != replay.by_content.end()) {
      json::set_member(message, "reasoning_content", found->second);
    }
  }
}

// Also looks one level into a wrapper, so {"type":"unknown","raw":{"type":"thinking"}} counts as a
// thinking block.
bool is_thinking_block(const Json& block) {
  auto thinking_type = [](const Json& value) {
    const Json* type = json::find_member(value, "type");
    return string_is(type, "thinking") || string_is(type, "redacted_thinking") ||
           string_is(type, "reasoning");
  };
  if (!block.is_object()) return false;
  if (thinking_type(block)) return true;
  if (!member_is(block, "type", "unknown")) return false;
  const Json* raw = json::find_member(block, "raw");
  return raw != nullptr && thinking_type(*raw);
}

void strip_assistant_thinking_blocks(Json& body) {
  Json* messages = json::find_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return;
  for (auto& message : *messages) {
    if (!member_is(message, "role", "assistant")) continue;
    Json* content = json::find_member(message, "content");
    if (content == nullptr || !content->is_array()) continue;
    auto& blocks = content->get_ref<Json::array_t&>();
    // May leave an empty array behind. is_blank_content counts that as blank, so
    // fill_missing_tool_results later drops the message unless tool calls or reasoning text keep
    // it.
    blocks.erase(std::remove_if(blocks.begin(), blocks.end(), is_thinking_block), blocks.end());
  }
}

void repair_chat_history(ApiType client_api, const Json& client_request, Json& upstream_request,
                         std::optional<std::string_view> placeholder) {
  // Runs first so that messages left empty by it are seen as blank by the repair below. No
  // reasoning is lost to the collectors, since they read the client request and not this one.
  if (client_api == ApiType::Anthropic) strip_assistant_thinking_blocks(upstream_request);
  ToolOutputs outputs;
  collect_responses_tool_outputs(client_request, outputs);
  // Read second, so for an id found in both requests the text of the upstream request replaces
  // that of the client.
  collect_chat_tool_outputs(upstream_request, outputs);
  fill_missing_tool_results(outputs, upstream_request);
  // Without a placeholder only the tool results are repaired and no reasoning is added.
  if (!placeholder) return;
  ReasoningReplay replay;
  switch (client_api) {
    case ApiType::Anthropic:
      collect_anthropic_reasoning(replay, client_request);
      break;
    case ApiType::Gemini:
      collect_gemini_reasoning(replay, client_request);
      break;
    case ApiType::OpenAiResponses:
      collect_responses_reasoning(replay, client_request);
      break;
    // Nothing is collected for this API, so the replay stays empty and the step below can add only
    // the placeholder, to messages with a "tool_calls" array.
    case ApiType::OpenAiChat:
      break;
  }
  fill_chat_reasoning_content(replay, upstream_request, *placeholder);
}

}  // namespace qb::api_bridge::compat
