/*
 * Decodes a chat stream chunk by chunk, with everything that must outlast a chunk kept in
 * StreamState under string keys. decode_stream_event first lets an upstream error through, then
 * pushes the answer's start, hands each choice's delta to decode_delta, and turns finish reasons
 * into Finish. Text and reasoning go out as deltas at once, while refusal pieces are collected
 * until their choice finishes. end_of_stream must run after the last chunk: it releases refusals
 * still held and gives the Done that no chunk gave. The same state object has to be passed to all
 * calls of one stream.
 */
#include "qb-ai-api-bridge/openai_chat/stream.h"

#include <charconv>
#include <string>
#include <utility>

#include "core/json/record.h"
#include "core/text/unicode.h"
#include "qb-ai-api-bridge/openai_chat/bodies.h"
#include "qb-ai-api-bridge/openai_chat/response.h"

namespace qb::api_bridge::openai_chat {

using json::Json;
using neutral::BridgeError;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::Done;
using neutral::Finish;
using neutral::FinishReason;
using neutral::parse_role;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::Role;
using neutral::StreamState;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallDelta;
using neutral::Usage;

namespace stream {

using neutral::stream::Key;

namespace {

// Set once Done has gone out; from then on push_done adds nothing and later usage is no longer
// stored.
constexpr std::string_view kDone = "response_done";
// The usage of the latest chunk that had one, for the end step's Done.
constexpr std::string_view kLastUsage = "openaiChatUsage";

// Hands out 0, 1, 2 ... per choice. Text, reasoning, refusals and whole blocks all draw from this
// one counter, so no two of them share an index within a choice.
std::uint64_t fresh_index(StreamState& state, std::uint64_t choice) {
  Key key("openaiChatNextContentIndex:");
  key.number(choice);
  std::uint64_t next = state.index(key).value_or(0);
  state.insert(key, next + 1);
  return next;
}

// The first use of a name takes a fresh index and later uses get the same one: if reasoning comes
// first it keeps 0, and text arriving afterwards keeps 1.
std::uint64_t named_index(StreamState& state, std::uint64_t choice, std::string_view name) {
  Key key("openaiChatContentIndex:");
  key.number(choice).text(":").text(name);
  if (auto index = state.index(key)) return *index;
  std::uint64_t index = fresh_index(state, choice);
  state.insert(key, index);
  return index;
}

// A given id is stored under choice and tool index, so later argument pieces that come without one
// still get it. If none was ever given, choice 0 and tool 1 get "tool_call_0_1", which is stored
// the same way.
std::string tool_call_id(StreamState& state, std::uint64_t choice, std::uint64_t tool,
                         const std::optional<std::string>& id) {
  Key key("openaiChatToolCallId:");
  key.number(choice).text(":").number(tool);
  if (id && !id->empty()) {
    state.insert(key, *id);
    return *id;
  }
  if (const Json* stored = state.get(key); stored != nullptr && stored->is_string()) {
    return stored->get<std::string>();
  }
  std::string invented = "tool_call_";
  invented.append(std::to_string(choice)).append("_").append(std::to_string(tool));
  state.insert(key, invented);
  return invented;
}

// A refusal comes in pieces; it goes on as one refusal block when its choice finishes.
void push_refusal(std::vector<BridgeStreamEvent>& events, StreamState& state, std::uint64_t c) {
  Key key("openaiChatRefusal:");
  key.number(c);
  // Taking the text out of the state makes a second call for the same choice do nothing, so
  // end_of_stream cannot repeat a refusal already sent at the finish.
  auto refusal = state.remove(key);
  if (!refusal || !refusal->is_string()) return;
  neutral::stream::push_block_events(
      events, fresh_index(state, c),
      neutral::stream::refusal_block(std::move(refusal->get_ref<std::string&>())));
}

void push_done(std::vector<BridgeStreamEvent>& events, StreamState& state,
               const std::optional<Usage>& usage) {
  if (state.mark_once(kDone)) events.emplace_back(Done{usage, {}});
}

void decode_delta(std::vector<BridgeStreamEvent>& events, StreamState& state, std::uint64_t c,
                  std::string_view message_id, ChatMessageDelta& delta) {
  Role role = parse_role(delta.role.value_or(std::string())).value_or(Role::Assistant);
  std::vector<ContentBlock> blocks = openai::content::to_blocks(delta.content);
  // Empty text is dropped so that an opening chunk with a role and "" starts the message without
  // opening a text block.
  std::erase_if(blocks, [](const ContentBlock& block) {
    const auto* text = std::get_if<TextBlock>(&block);
    return text != nullptr && text->text.empty();
  });
  if (delta.role || !blocks.empty() || !delta.tool_calls.empty()) {
    neutral::stream::push_message_start(events, state, message_id, role);
  }
  for (auto& block : blocks) {
    if (auto* text = std::get_if<TextBlock>(&block)) {
      std::uint64_t i = named_index(state, c, "text");
      push_content_start(events, state, c, i, TextBlock{});
      events.emplace_back(TextDelta{i, std::move(text->text)});
    } else {
      neutral::stream::push_block_events(events, fresh_index(state, c), std::move(block));
    }
  }
  if (auto it = delta.extra.find("reasoning_content");
      it != delta.extra.end() && it->second.is_string() &&
      !it->second.get_ref<const std::string&>().empty()) {
    // The check above looks at role, content and calls only, so a chunk with nothing but reasoning
    // must start the message here, as one with nothing but a refusal does below.
    neutral::stream::push_message_start(events, state, message_id, role);
    std::uint64_t i = named_index(state, c, "reasoning");
    push_content_start(events, state, c, i, ReasoningBlock{});
    events.emplace_back(ReasoningDelta{i, it->second.get<std::string>()});
  }
  if (delta.refusal && !delta.refusal->empty()) {
    neutral::stream::push_message_start(events, state, message_id, role);
    Key key("openaiChatRefusal:");
    key.number(c);
    state.append_text(key, *delta.refusal);
  }
  for (std::size_t p = 0; p < delta.tool_calls.size(); ++p) {
    ChatToolCall& call = delta.tool_calls[p];
    // Without an index the position within this delta stands in, so the id lookup still has a tool
    // number.
    std::uint64_t t = call.index.value_or(p);
    ToolCallDelta out;
    out.id = tool_call_id(state, c, t, call.id);
    if (call.function) {
      out.name = std::move(call.function->name);
      out.arguments = call.function->arguments.value_or(std::string());
    }
    events.emplace_back(std::move(out));
  }
}

}  // namespace

void push_content_start(std::vector<BridgeStreamEvent>& events, StreamState& state,
                        std::uint64_t choice, std::uint64_t index, ContentBlock block) {
  // Both numbers are in the mark because indexes restart per choice: with the choice left out,
  // index 0 of choice 1 would seem already open after choice 0.
  Key mark("openaiChatContentStart:", choice);
  neutral::stream::push_content_start(events, state, mark.text(":").number(index), index,
                                      std::move(block));
}

// The match is exact and case-sensitive; "function_call" counts as a tool call just like
// "tool_calls", and other text gives Unknown.
FinishReason finish_reason_from_chat(std::string_view reason) {
  if (reason == "stop") return FinishReason::Stop;
  if (reason == "length") return FinishReason::Length;
  if (reason == "tool_calls" || reason == "function_call") return FinishReason::ToolCall;
  if (reason == "content_filter") return FinishReason::ContentFilter;
  return FinishReason::Unknown;
}

std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_stream_event(Json chunk,
                                                                               StreamState& state) {
  // A provider that fails mid-stream sends its error as a chunk of its own.
  if (auto error = neutral::stream::upstream_error(chunk)) {
    return std::vector<BridgeStreamEvent>{std::move(*error)};
  }
  // Reading comes before the first use of the state, which is what keeps a rejected chunk from
  // leaving traces in it.
  auto read = ChatCompletionChunk::deserialize(chunk);
  if (!read) return std::unexpected(BridgeError(BridgeError::Kind::InvalidResponse, read.error()));
  ChatCompletionChunk& body = *read;
  std::vector<BridgeStreamEvent> events;
  neutral::stream::push_response_start(events, state, body.id, body.model);
  std::optional<Usage> usage = response::neutral_usage(body.usage);
  if (usage && state.get(kDone) == nullptr) state.insert(kLastUsage, serialize(*usage));
  for (auto& choice : body.choices) {
    std::uint64_t c = choice.index.value_or(0);
    if (choice.delta) {
      Key message_id(body.id ? std::string_view(*body.id) : std::string_view("chatcmpl"));
      message_id.text(":").number(c);
      decode_delta(events, state, c, message_id, *choice.delta);
    }
    if (!choice.finish_reason) continue;
    std::string_view reason = text::trim_unicode_whitespace(*choice.finish_reason);
    if (reason.empty()) continue;
    // The held refusal must go out before Finish, so that its block still falls inside the
    // choice's message.
    push_refusal(events, state, c);
    events.emplace_back(Finish{finish_reason_from_chat(reason), usage, {}});
    // Without usage the answer is not done yet: providers send it in a chunk of its own.
    if (usage) push_done(events, state, usage);
  }
  // A chunk with usage and no choices closes the answer; usage sent beside unfinished choices is
  // just remembered for the end step.
  if (usage && body.choices.empty()) push_done(events, state, usage);
  return events;
}

std::vector<BridgeStreamEvent> end_of_stream(StreamState& state) {
  std::vector<BridgeStreamEvent> events;
  if (state.get("response_start") == nullptr) return events;
  // The choices are collected first because push_refusal removes entries from the state, which
  // would disturb the iterator walking over them.
  std::vector<std::uint64_t> refused;
  for (auto it = state.entries().lower_bound("openaiChatRefusal:");
       it != state.entries().end() && it->first.starts_with("openaiChatRefusal:"); ++it) {
    std::uint64_t c = 0;
    // 18 is the length of "openaiChatRefusal:", so "openaiChatRefusal:2" leaves "2".
    const std::string_view digits = std::string_view(it->first).substr(18);
    std::from_chars(digits.data(), digits.data() + digits.size(), c);
    refused.push_back(c);
  }
  for (std::uint64_t c : refused) push_refusal(events, state, c);
  std::optional<Usage> usage;
  if (const Json* stored = state.get(kLastUsage)) {
    if (auto read = json::from_json<Usage>(*stored)) usage = std::move(*read);
  }
  push_done(events, state, usage);
  return events;
}

}  // namespace stream

}  // namespace qb::api_bridge::openai_chat
