/*
 * Translates Gemini stream chunks to neutral events and neutral events back to Gemini chunks.
 * decode_stream_event takes one chunk at a time and joins neighbouring text or thought parts into
 * one open block, which closes when another kind of part or a finish reason arrives. encode_events
 * sends text and thoughts at once but gathers a call until its block stops or the answer finishes,
 * because a functionCall part goes out whole. What must outlast one call sits in the StreamState
 * under the keys below, so the chunks or events of one stream have to pass through the same state,
 * in order.
 */
#include "qb-ai-api-bridge/gemini_generate_content/stream.h"

#include <string>
#include <utility>

#include "core/json/record.h"
#include "qb-ai-api-bridge/gemini_generate_content/parts.h"
#include "qb-ai-api-bridge/gemini_generate_content/response.h"
#include "qb-ai-api-bridge/gemini_generate_content/stream_state.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::gemini_generate_content::stream {

namespace {

using json::Json;
using neutral::BridgeError;
using neutral::BridgeSseEvent;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::FinishReason;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::Role;
using neutral::StreamState;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallDelta;
using neutral::Usage;

// Decoder keys besides those of the bookkeeping.
constexpr std::string_view kCallId = "gemini.stream.callId:";
// Kept in the state because the call and the finish reason may come in different chunks.
constexpr std::string_view kSawToolCall = "gemini.stream.sawToolCall";
// Set once the stream's ResponseDone went out: a later chunk with a finish reason (some
// upstreams repeat it beside trailing usage) ends nothing again.
constexpr std::string_view kResponseDone = "gemini.stream.responseDone";
// Encoder keys: a finish chunk sent, usage written, and the ids made for calls that come without
// one.
constexpr std::string_view kFinishSent = "gemini.finishSent";
// Usage from a Finish without a reason, held as JSON until Done writes the closing chunk.
constexpr std::string_view kFinishUsage = "gemini.finishUsage";
// Shared by Finish and Done, so that the same usage is not written twice.
constexpr std::string_view kUsageEmitted = "gemini.responseDoneUsageEmitted";
// The made-up id of the open call without an id; absent when none is open.
constexpr std::string_view kUnnamedCurrent = "gemini.unnamedCall";
// Set by a block start and cleared by the first delta, so that this delta joins the started call
// even when it names the function.
constexpr std::string_view kUnnamedFresh = "gemini.unnamedCallFresh";
// How many ids were made so far. It survives a call's stop, so later ids stay distinct.
constexpr std::string_view kUnnamedCount = "gemini.unnamedCallCount";
// A call that went out at its block's stop: later events of its id add nothing.
constexpr std::string_view kCallSent = "gemini.callSent:";
// The id a call's block start gave (empty for none), by block index, for a stop without its
// block.
constexpr std::string_view kCallAtIndex = "gemini.callAtIndex:";

// Uses the same fixed message id as a whole answer, since Gemini gives none.
void push_message_start(std::vector<BridgeStreamEvent>& events, StreamState& state) {
  neutral::stream::push_message_start(events, state, response::kMessageId, Role::Assistant);
}

using neutral::stream::push_content_start;

void decode_part(const Json& part, std::vector<BridgeStreamEvent>& events, StreamState& state) {
  ContentBlock block = content::part_to_block(part);
  // A text or thought continues the open block of its kind; only a newly opened one starts.
  if (auto* text = std::get_if<TextBlock>(&block)) {
    // Returns before anything is closed, so an empty text part does not split an open thought
    // block in two.
    if (text->text.empty()) return;
    close_content(state, kReasoningIndex, events);
    // Must be read before content_index_for, which yields an index either way and would hide
    // whether the block is new.
    bool open = state.index(kTextIndex).has_value();
    std::uint64_t index = content_index_for(state, kTextIndex);
    if (!open) push_content_start(events, state, index, TextBlock{});
    events.emplace_back(TextDelta{index, std::move(text->text)});
    return;
  }
  if (auto* reasoning = std::get_if<ReasoningBlock>(&block); reasoning && reasoning->text) {
    close_content(state, kTextIndex, events);
    bool open = state.index(kReasoningIndex).has_value();
    std::uint64_t index = content_index_for(state, kReasoningIndex);
    // The text leaves through the delta, so it is taken out of the block first. The start then
    // carries what else the block holds, such as the signature, without repeating the text.
    std::string text = std::move(*reasoning->text);
    reasoning->text.reset();
    if (!open) push_content_start(events, state, index, std::move(block));
    events.emplace_back(ReasoningDelta{index, std::move(text)});
    return;
  }
  if (auto* call = std::get_if<ToolCallBlock>(&block)) {
    if (const Json* inner = member(part, "functionCall", "function_call")) {
      // Ids are checked against those of the whole stream, not just this chunk: a second "read"
      // without an id gets a new one even when it comes in a later chunk.
      call->id = content::unique_call_id(*inner, [&](std::string_view id) {
        return state.get(neutral::stream::Key(kCallId, id)) != nullptr;
      });
    }
    state.mark_once(neutral::stream::Key(kCallId, call->id));
    state.mark_once(kSawToolCall);
  }
  // Calls, thoughts without text and other blocks arrive whole. Open runs close first, so the new
  // block takes the next index and text after it starts a fresh block.
  close_text_and_reasoning(state, events);
  neutral::stream::push_block_events(events, next_content_index(state), std::move(block));
}

}  // namespace

std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_stream_event(const Json& chunk,
                                                                               StreamState& state) {
  // The API reports a failure after the stream began as a chunk holding only an error.
  if (json::find_member(chunk, "candidates") == nullptr) {
    // A chunk with neither candidates nor a readable error goes on to the missing-candidates error
    // below.
    if (auto error = neutral::stream::upstream_error(chunk)) {
      return std::vector<BridgeStreamEvent>{std::move(*error)};
    }
  }
  std::vector<BridgeStreamEvent> events;
  neutral::stream::push_response_start(events, state, wire::string_member(chunk, "responseId"),
                                       wire::string_member(chunk, "modelVersion"));
  const Json* candidates = json::find_member(chunk, "candidates");
  if (candidates == nullptr || !candidates->is_array()) {
    return std::unexpected(
        BridgeError(BridgeError::Kind::InvalidResponse, "Gemini response missing candidates"));
  }
  // An empty array opens no message and finishes nothing.
  if (candidates->empty()) return events;
  push_message_start(events, state);
  const Json& first = candidates->front();
  if (const Json* content = json::find_member(first, "content")) {
    if (const Json* parts = json::find_member(*content, "parts"); parts && parts->is_array()) {
      for (const Json& part : *parts) decode_part(part, events, state);
    }
  }
  // Content comes from the first candidate only, but a finish reason on any candidate ends the
  // stream. The Finish then has no reason if the first candidate's own is absent or not a string.
  bool finished = false;
  for (const Json& candidate : *candidates) {
    finished = finished || json::find_member(candidate, "finishReason") != nullptr;
  }
  if (finished) {
    close_text_and_reasoning(state, events);
    std::optional<FinishReason> reason;
    if (auto text = wire::string_member(first, "finishReason")) {
      reason = mapping::finish_reason_from_gemini(*text);
      if (reason == FinishReason::Stop && state.get(kSawToolCall) != nullptr) {
        reason = FinishReason::ToolCall;
      }
    }
    std::optional<Usage> usage = mapping::read_usage_metadata(chunk);
    // Usage is copied here and moved into Done below, so Finish has to be built first. A repeated
    // finish reason gives another Finish with that chunk's usage, but no second Done.
    events.emplace_back(Finish{reason, usage, {}});
    if (state.mark_once(kResponseDone)) events.emplace_back(Done{std::move(usage), {}});
  }
  return events;
}

// Builds a chunk with exactly one candidate, leaving out whatever is not given. With usage alone
// the result is {"candidates":[{}],"usageMetadata":{...}}: the array stays, since
// decode_stream_event rejects a chunk without it.
Json build_chunk(std::vector<Json> parts, std::optional<std::string_view> finish_reason,
                 const std::optional<Usage>& usage) {
  Json candidate = json::object_with_room(2);
  if (!parts.empty()) {
    Json content = json::object_with_room(2);
    content["role"] = "model";
    content["parts"] = Json(std::move(parts));
    candidate["content"] = std::move(content);
  }
  if (finish_reason) candidate["finishReason"] = *finish_reason;
  Json chunk = json::object_with_room(2);
  chunk["candidates"] = Json::array({std::move(candidate)});
  if (usage) chunk["usageMetadata"] = mapping::usage_metadata(*usage);
  return chunk;
}

namespace {

// How an event names a call whose id is empty: a start opens a call, a delta that names its
// function opens one unless a start just did, other deltas continue the open call, a stop ends
// it.
enum class CallEvent : std::uint8_t { Start, Delta, NamedDelta, Stop };

// Makes an id and records it as the open call. The first is kUnnamedCallId itself, the second has
// "_2" added, the third "_3".
std::string new_unnamed_call(StreamState& state) {
  std::uint64_t n = state.index(kUnnamedCount).value_or(0);
  state.insert(kUnnamedCount, n + 1);
  std::string id(kUnnamedCallId);
  if (n > 0) id += "_" + std::to_string(n + 1);
  state.insert(kUnnamedCurrent, id);
  return id;
}

// Settles which call an event belongs to; a given id is returned as it is and leaves the state
// alone. Without ids, a start, a named delta and a plain delta all land on one call, because the
// named delta uses up the fresh mark. Another named delta then finds no mark and opens the next
// call, which keeps parallel calls apart when no starts are sent.
std::string call_id(StreamState& state, std::string_view id, CallEvent event) {
  if (!id.empty()) return std::string(id);
  const Json* current = state.get(kUnnamedCurrent);
  bool open = current != nullptr && current->is_string();
  std::string out = open ? current->get<std::string>() : std::string();
  switch (event) {
    case CallEvent::Start:
      out = new_unnamed_call(state);
      state.mark_once(kUnnamedFresh);
      break;
    case CallEvent::NamedDelta:
      if (!open || state.remove(kUnnamedFresh) == std::nullopt) out = new_unnamed_call(state);
      break;
    case CallEvent::Delta:
      // Any delta uses up the mark, so a named one after it opens a new call.
      state.remove(kUnnamedFresh);
      if (!open) out = new_unnamed_call(state);
      break;
    case CallEvent::Stop:
      if (!open) out = new_unnamed_call(state);
      // Comes after new_unnamed_call, which would otherwise leave its id open for the next call.
      state.remove(kUnnamedCurrent);
      state.remove(kUnnamedFresh);
      break;
  }
  return out;
}

BridgeSseEvent frame(Json data) {
  return BridgeSseEvent{std::nullopt, std::move(data)};
}

Json text_part(const std::string& text, bool thought) {
  Json part = json::object_with_room(2);
  part["text"] = text;
  if (thought) part["thought"] = true;
  return part;
}

// Only the message comes from the event; code and status are fixed. The chunk has no candidates,
// the form in which decode_stream_event looks for an upstream error.
Json error_chunk(const Error& error) {
  Json inner = json::object_with_room(3);
  inner["code"] = 500;
  inner["message"] = error.message;
  inner["status"] = "INTERNAL";
  Json chunk = Json::object();
  chunk["error"] = std::move(inner);
  return chunk;
}

}  // namespace

// Handles the events strictly in order, each giving no chunk or a few. A call's start and deltas
// only add to the state; the call goes out at its stop, or at the latest with Finish or Done.
std::vector<BridgeSseEvent> encode_events(const std::vector<BridgeStreamEvent>& events,
                                          StreamState& state) {
  std::vector<BridgeSseEvent> out;
  for (const auto& event : events) {
    if (const auto* start = std::get_if<ContentBlockStart>(&event)) {
      // The kind has no refusal part: a refusal reads as text.
      if (auto refusal = neutral::stream::refusal_text(start->block)) {
        out.push_back(frame(build_chunk({text_part(std::string(*refusal), false)}, {}, {})));
        continue;
      }
      if (const auto* call = std::get_if<ToolCallBlock>(&start->block)) {
        // Stores the id as given, even when empty, so that a stop without its block still resolves
        // it through call_id as the open unnamed call.
        state.insert(neutral::stream::Key(kCallAtIndex, start->index), call->id);
        std::string id = call_id(state, call->id, CallEvent::Start);
        if (state.get(neutral::stream::Key(kCallSent, id)) != nullptr) continue;
        remember_pending_tool_call(state, id, call->name, &call->extensions);
      }
    } else if (const auto* text = std::get_if<TextDelta>(&event)) {
      if (!text->text.empty()) {
        out.push_back(frame(build_chunk({text_part(text->text, false)}, {}, {})));
      }
    } else if (const auto* reasoning = std::get_if<ReasoningDelta>(&event)) {
      if (!reasoning->text.empty()) {
        out.push_back(frame(build_chunk({text_part(reasoning->text, true)}, {}, {})));
      }
    } else if (const auto* delta = std::get_if<ToolCallDelta>(&event)) {
      // An empty name counts as none, so such a delta continues the open call instead of opening
      // another.
      bool named = delta->name && !delta->name->empty();
      std::string id = call_id(state, delta->id, named ? CallEvent::NamedDelta : CallEvent::Delta);
      if (state.get(neutral::stream::Key(kCallSent, id)) != nullptr) continue;
      remember_pending_tool_call(state, id, delta->name.value_or(""));
      state_text(state, id, delta->arguments);
    } else if (const auto* stop = std::get_if<ContentBlockStop>(&event)) {
      const auto* call = stop->block ? std::get_if<ToolCallBlock>(&*stop->block) : nullptr;
      // A stop that carries a block of another kind has nothing to send, as its text already went
      // out with the deltas.
      if (call == nullptr && stop->block) continue;
      auto started = state.remove(neutral::stream::Key(kCallAtIndex, stop->index));
      // No entry at this index means that no call started there, for example at the bare stop of a
      // text block.
      if (call == nullptr && (!started || !started->is_string())) continue;
      std::string id =
          call_id(state, call ? call->id : started->get<std::string>(), CallEvent::Stop);
      // Marked before the call is sent, so a second stop for the same id produces nothing.
      if (!state.mark_once(neutral::stream::Key(kCallSent, id))) continue;
      if (call != nullptr) {
        remember_pending_tool_call(state, id, call->name, &call->extensions);
        // The block's arguments are used only if no delta brought any. Otherwise {"a":1} would be
        // gathered twice and no longer be valid JSON.
        if (state.get(neutral::stream::Key(kToolArgs, id)) == nullptr) {
          state_text(state, id, neutral::stream::arguments_text(call->arguments));
        }
      }
      // The call is whole: it goes out now, between the parts around it.
      if (auto part = flush_pending_tool_call(state, id)) {
        out.push_back(frame(build_chunk({std::move(*part)}, {}, {})));
      }
    } else if (const auto* finish = std::get_if<Finish>(&event)) {
      // Clients end the turn at a finish reason. One without a reason (the end of one message of
      // a Responses answer, with calls that may follow) waits for the end of the answer.
      if (!finish->reason) {
        if (finish->usage) state.insert(kFinishUsage, serialize(*finish->usage));
        continue;
      }
      std::string_view reason = mapping::finish_reason_to_gemini(*finish->reason);
      if (finish->usage) state.mark_once(kUsageEmitted);
      state.mark_once(kFinishSent);
      // Calls still waiting go into the same chunk as the reason, since a client may stop reading
      // after it.
      out.push_back(frame(build_chunk(flush_pending_tool_calls(state), reason, finish->usage)));
    } else if (const auto* done = std::get_if<Done>(&event)) {
      auto parts = flush_pending_tool_calls(state);
      // True only when no finish chunk was sent before; this branch then sends the closing one.
      if (state.mark_once(kFinishSent)) {
        // An answer that ended without a finish still gives its client one.
        std::optional<Usage> usage = done->usage;
        // Usage on Done wins; the one kept from a Finish without a reason fills in when Done has
        // none.
        if (const Json* kept = state.get(kFinishUsage); !usage && kept != nullptr) {
          if (auto read = json::from_json<Usage>(*kept)) usage = std::move(*read);
        }
        if (usage && !state.mark_once(kUsageEmitted)) usage.reset();
        out.push_back(frame(build_chunk(std::move(parts), "STOP", usage)));
        continue;
      }
      // Calls that came after the finish chunk still go out, without a second finish reason.
      if (!parts.empty()) out.push_back(frame(build_chunk(std::move(parts), {}, {})));
      // Covers usage that arrives only with Done. After Finish{Stop} without usage, a Done with 12
      // output tokens adds one more chunk holding {"candidatesTokenCount":12} and an empty
      // candidate.
      if (done->usage && state.mark_once(kUsageEmitted)) {
        out.push_back(frame(build_chunk({}, {}, done->usage)));
      }
    } else if (const auto* error = std::get_if<Error>(&event)) {
      out.push_back(frame(error_chunk(*error)));
    }
  }
  return out;
}

}  // namespace qb::api_bridge::gemini_generate_content::stream
