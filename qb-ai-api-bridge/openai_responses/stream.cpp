/*
 * Encodes neutral stream events as Responses stream events. encode_events visits a batch in order,
 * and the handlers append to one output vector. An item opens at the first event that needs it,
 * which also fixes its output index. Text, refusals and argument fragments go out and are also
 * added up in the StreamState, so that closing events can carry whole values. Done closes the
 * reasoning item, the message and the remaining calls, then sends the final response. Once-marks
 * in the state keep an item from being opened or closed twice, even when its events are spread
 * over several batches.
 */
#include "qb-ai-api-bridge/openai_responses/stream.h"

#include <string>
#include <type_traits>
#include <utility>

#include "core/json/record.h"

namespace qb::api_bridge::openai_responses::stream {

namespace {

using json::Json;
using neutral::BridgeSseEvent;
using neutral::BridgeStreamEvent;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::FinishReason;
using neutral::Raw;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::ResponseStart;
using neutral::StreamState;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallDelta;
using neutral::Usage;

// The usage of the last finish that carried one.
constexpr std::string_view kFinishUsage = "responseFinishUsage";

// The message item and the reasoning item hold one content part each, so every text and
// reasoning event names part 0 whatever content index the upstream used.
constexpr std::uint64_t kPartIndex = 0;

void push(std::vector<BridgeSseEvent>& out, Json data) {
  out.push_back(BridgeSseEvent{std::nullopt, std::move(data)});
}

// The index stored under `key`, else a new one from the stream's counter, stored there.
std::uint64_t output_index_for(StreamState& state, std::string_view key) {
  // An item keeps its first index for the whole stream. A new index is drawn from the counter only
  // when the key has none, so items are numbered in the order they open.
  if (auto known = state.index(key)) return *known;
  std::uint64_t index = neutral::stream::next_output_index(state);
  state.insert(key, index);
  return index;
}

// "response.output_item.added" or "response.output_item.done" for the item at `output_index`.
Json item_event(std::string_view type, std::uint64_t output_index, Json item) {
  Json data = json::object_with_room(3);
  data["type"] = type;
  data["output_index"] = output_index;
  data["item"] = std::move(item);
  return data;
}

// Shared by the start and the end of a part, for the message item as well as the reasoning item.
// The refusal part has an index of its own and is built in on_refusal.
Json part_event(std::string_view type, std::uint64_t output_index, std::string item_id, Json part) {
  Json data = json::object_with_room(5);
  data["type"] = type;
  data["output_index"] = output_index;
  data["content_index"] = kPartIndex;
  data["item_id"] = std::move(item_id);
  data["part"] = std::move(part);
  return data;
}

Json text_part(std::string_view type, std::string_view text) {
  Json part = json::object_with_room(3);
  part["type"] = type;
  part["text"] = text;
  // Only text parts of the message carry the list of annotations, which is sent empty. A
  // "reasoning_text" part has just its type and text.
  if (type == "output_text") part["annotations"] = Json::array();
  return part;
}

// Serves text and reasoning deltas. Argument deltas of a call have no content index, so
// on_tool_call_delta builds those itself.
Json delta_event(std::string_view type, std::uint64_t output_index, std::string item_id,
                 std::string_view delta) {
  Json data = json::object_with_room(5);
  data["type"] = type;
  data["output_index"] = output_index;
  data["content_index"] = kPartIndex;
  data["item_id"] = std::move(item_id);
  data["delta"] = delta;
  return data;
}

// Wraps a whole response object for the events about the response itself. on_error adds one more
// member to the result before sending it.
Json lifecycle_event(std::string_view type, Json response) {
  Json data = json::object_with_room(2);
  data["type"] = type;
  data["response"] = std::move(response);
  return data;
}

// Opens the message item with its text part once.
void ensure_message_item(StreamState& state, std::vector<BridgeSseEvent>& out,
                         const std::string& id) {
  // The mark is set on the first call, so later text or refusals skip the block and reuse the
  // index stored here.
  if (state.mark_once(keys::kOutputStarted)) {
    std::uint64_t o = output_index_for(state, keys::kOutputIndex);
    Json item = json::object_with_room(5);
    item["id"] = id;
    item["type"] = "message";
    item["status"] = "in_progress";
    item["role"] = "assistant";
    item["content"] = Json::array();
    push(out, item_event("response.output_item.added", o, std::move(item)));
    push(out, part_event("response.content_part.added", o, id, text_part("output_text", "")));
  }
}

// Empty text is not filtered out: it still opens the message item and goes out as an empty delta,
// unlike empty reasoning.
void on_text(StreamState& state, std::vector<BridgeSseEvent>& out, std::string_view text) {
  std::string id = message_item_id(state);
  ensure_message_item(state, out, id);
  // The running text is what on_done repeats in "response.output_text.done". With deltas "Hel" and
  // "lo", that event carries "Hello".
  state.append_text(keys::kText, text);
  push(out, delta_event("response.output_text.delta", state.index(keys::kOutputIndex).value_or(0),
                        std::move(id), text));
}

// A refusal arrives whole: the message item's second part, added, filled and closed at once.
void on_refusal(StreamState& state, std::vector<BridgeSseEvent>& out, std::string_view refusal) {
  // ensure_message_item announces the text part at index 0 even if no text follows, so index 1 is
  // the refusal's place in a message without text too.
  constexpr std::uint64_t kRefusalPart = kPartIndex + 1;
  std::string id = message_item_id(state);
  ensure_message_item(state, out, id);
  state.append_text(keys::kRefusal, refusal);
  const std::uint64_t o = state.index(keys::kOutputIndex).value_or(0);
  // The three refusal event types differ in one member: "part", "delta" or "refusal". The rest is
  // built once here, so that all of them name the same item and part.
  auto refusal_event = [&](std::string_view type, std::string_view member, Json value) {
    Json data = json::object_with_room(5);
    data["type"] = type;
    data["output_index"] = o;
    data["content_index"] = kRefusalPart;
    data["item_id"] = id;
    data[member] = std::move(value);
    push(out, std::move(data));
  };
  auto part = [](std::string_view text) {
    Json out = json::object_with_room(2);
    out["type"] = "refusal";
    out["refusal"] = text;
    return out;
  };
  // For the refusal "No", the client sees a part with empty text, a delta "No", the finished
  // refusal "No" and the finished part with "No". The message item itself stays open until
  // on_done.
  refusal_event("response.content_part.added", "part", part(""));
  refusal_event("response.refusal.delta", "delta", refusal);
  refusal_event("response.refusal.done", "refusal", refusal);
  refusal_event("response.content_part.done", "part", part(refusal));
}

// The upstream's reasoning item id and opaque reasoning, kept for the completed item; the id
// only before the item is announced.
void keep_reasoning_identity(StreamState& state, const ReasoningBlock& block) {
  // Once the item is announced, clients know it by the id sent then. Taking another id afterwards
  // would make later events name an item that was not opened.
  if (!state.marked(keys::kReasoningStarted)) {
    if (auto id = block.extensions.find("id"); id != block.extensions.end() &&
                                               id->second.is_string() &&
                                               !id->second.get_ref<const std::string&>().empty()) {
      state.insert(keys::kReasoningItemId, id->second);
    }
  }
  // No check of the mark here: the encrypted reasoning may come as late as the block's stop, since
  // it is not part of the opening event.
  if (block.encrypted && !block.encrypted->empty()) {
    state.insert(keys::kReasoningEncrypted, *block.encrypted);
  }
}

void on_reasoning(StreamState& state, std::vector<BridgeSseEvent>& out, std::string_view text) {
  // Leaves before the item is opened, so an empty delta does not by itself produce a reasoning
  // item in the answer.
  if (text.empty()) return;
  ensure_reasoning_item(state, out);
  state.append_text(keys::kReasoningText, text);
  push(out, delta_event("response.reasoning_text.delta",
                        state.index(keys::kReasoningOutputIndex).value_or(0),
                        reasoning_item_id(state), text));
}

void on_tool_call_delta(StreamState& state, std::vector<BridgeSseEvent>& out,
                        const ToolCallDelta& delta) {
  // Opens the call if no block start did so before. A delta gives no content index to record,
  // hence the nullopt.
  start_tool_call(state, out, delta.id,
                  delta.name ? std::string_view(*delta.name) : std::string_view{}, std::nullopt);
  // A delta with a name or id alone has done its work by opening the call.
  if (delta.arguments.empty()) return;
  // Fragments are stored under the call's own id, so calls whose deltas are interleaved do not
  // mix.
  state.append_text(neutral::stream::Key(keys::kToolArguments, delta.id), delta.arguments);
  Json data = json::object_with_room(4);
  data["type"] = "response.function_call_arguments.delta";
  data["output_index"] = tool_output_index(state, delta.id);
  data["item_id"] = tool_item_id(delta.id);
  data["delta"] = delta.arguments;
  push(out, std::move(data));
}

// Closes tool calls only. The message and reasoning items stay open until on_done, because more
// blocks may still add to them.
void on_block_stop(StreamState& state, std::vector<BridgeSseEvent>& out,
                   const ContentBlockStop& stop) {
  if (stop.block) {
    if (const auto* call = std::get_if<ToolCallBlock>(&*stop.block)) {
      finish_tool_call(state, out, call->id);
      return;
    }
    if (const auto* reasoning = std::get_if<ReasoningBlock>(&*stop.block)) {
      // A reasoning stop may bring the encrypted content. It is kept for the completed item, which
      // is sent later.
      keep_reasoning_identity(state, *reasoning);
    }
  }
  // A stop without a tool block is matched through the content index recorded by start_tool_call.
  // An index that belongs to text or reasoning has no entry and ends here without an event.
  const std::string* call_id =
      state_text(state, neutral::stream::Key(keys::kToolIdForContentIndex, stop.index));
  // The id is copied because call_id points into the state, which finish_tool_call changes while
  // it still uses the id.
  if (call_id != nullptr) finish_tool_call(state, out, std::string(*call_id));
}

// A length or content-filter end makes the response incomplete; the last Finish decides.
void on_finish(StreamState& state, std::vector<BridgeSseEvent>& out, const Finish& finish) {
  // Kept for a Done without usage of its own (an Anthropic upstream counts at its finish).
  if (finish.usage) state.insert(kFinishUsage, serialize(*finish.usage));
  std::optional<FinishReason> reason = finish.reason;
  // Ending for tool calls means their arguments are complete, so the calls close now instead of
  // waiting for Done.
  if (reason == FinishReason::ToolCall) finish_all_tool_calls(state, out);
  if (reason == FinishReason::Length) {
    state.insert(keys::kIncompleteReason, "max_output_tokens");
  } else if (reason == FinishReason::ContentFilter) {
    state.insert(keys::kIncompleteReason, "content_filter");
  } else {
    // Any other reason, or none at all, clears an earlier one: Length followed by a Finish with
    // another reason ends as "completed".
    state.remove(keys::kIncompleteReason);
  }
}

void on_done(StreamState& state, std::vector<BridgeSseEvent>& out, const Done& done) {
  // "response.failed" already ended the stream for the client.
  if (state.marked(keys::kFailed)) return;
  // The started check comes first, so the done mark is not set for an item that was never opened.
  // The message below follows the same pattern.
  if (state.marked(keys::kReasoningStarted) && state.mark_once(keys::kReasoningDone)) {
    push(out, item_event("response.output_item.done",
                         state.index(keys::kReasoningOutputIndex).value_or(0),
                         completed_reasoning_item(state)));
  }
  if (state.marked(keys::kOutputStarted) && state.mark_once(keys::kOutputDone)) {
    std::string id = message_item_id(state);
    std::uint64_t o = state.index(keys::kOutputIndex).value_or(0);
    const std::string* text = state_text(state, keys::kText);
    // A message that held only a refusal has no stored text, and its text part closes with an
    // empty string.
    std::string_view t = text == nullptr ? std::string_view{} : std::string_view(*text);
    Json data = json::object_with_room(5);
    data["type"] = "response.output_text.done";
    data["output_index"] = o;
    data["content_index"] = kPartIndex;
    data["item_id"] = id;
    data["text"] = t;
    push(out, std::move(data));
    push(out,
         part_event("response.content_part.done", o, std::move(id), text_part("output_text", t)));
    push(out, item_event("response.output_item.done", o, completed_message_item(state)));
  }
  // Calls already closed by a block stop or a tool-call Finish are skipped through their done
  // marks. This has to come before the final response event, which ends the stream.
  finish_all_tool_calls(state, out);
  bool incomplete = state_text(state, keys::kIncompleteReason) != nullptr;
  std::string_view status = incomplete ? "incomplete" : "completed";
  // Usage on Done wins over the kept one. If the kept JSON cannot be read back, the response goes
  // out without usage.
  std::optional<Usage> usage = done.usage;
  if (!usage) {
    if (const Json* kept = state.get(kFinishUsage)) {
      if (auto read = json::from_json<Usage>(*kept)) usage = std::move(*read);
    }
  }
  push(out, lifecycle_event(incomplete ? "response.incomplete" : "response.completed",
                            response_object(state, status, usage)));
}

// The upstream failure ends the stream once: the failed response with its error, and the error
// itself beside it so that clients raise it.
void on_error(StreamState& state, std::vector<BridgeSseEvent>& out, const Error& error) {
  // The mark does two jobs: a second error is dropped, and on_done sends no closing events after
  // the failure.
  if (!state.mark_once(keys::kFailed)) return;
  Json reported = json::object_with_room(2);
  reported["code"] = "server_error";
  reported["message"] = error.message;
  Json data =
      lifecycle_event("response.failed", response_object(state, "failed", std::nullopt, reported));
  Json detail = json::object_with_room(2);
  detail["message"] = error.message;
  // The "raw" member is present in either case, as null when the upstream gave no raw error.
  detail["raw"] = error.raw ? *error.raw : Json(nullptr);
  data["error"] = std::move(detail);
  push(out, std::move(data));
}

}  // namespace

void ensure_reasoning_item(StreamState& state, std::vector<BridgeSseEvent>& out) {
  // The mark also closes the time for adopting an upstream id, so keep_reasoning_identity has to
  // run before this function.
  if (!state.mark_once(keys::kReasoningStarted)) return;
  std::uint64_t o = output_index_for(state, keys::kReasoningOutputIndex);
  std::string id = reasoning_item_id(state);
  Json item = json::object_with_room(4);
  item["id"] = id;
  item["type"] = "reasoning";
  item["status"] = "in_progress";
  item["summary"] = Json::array();
  push(out, item_event("response.output_item.added", o, std::move(item)));
  // Clients collect reasoning deltas into the item's content part, so it is announced.
  push(out, part_event("response.content_part.added", o, std::move(id),
                       text_part("reasoning_text", "")));
}

void start_tool_call(StreamState& state, std::vector<BridgeSseEvent>& out, std::string_view call_id,
                     std::string_view name, std::optional<std::uint64_t> content_index) {
  // The id, name and content index are recorded on every call, before the started check, so a name
  // or index that arrives after the opening is still stored.
  state.add_to_list(keys::kToolIds, call_id);
  if (!name.empty()) state.insert(neutral::stream::Key(keys::kToolName, call_id), name);
  if (content_index) {
    state.insert(neutral::stream::Key(keys::kToolIdForContentIndex, *content_index), call_id);
  }
  if (!state.mark_once(neutral::stream::Key(keys::kToolStarted, call_id))) return;
  std::uint64_t o = output_index_for(state, neutral::stream::Key(keys::kToolOutputIndex, call_id));
  Json item = function_call_item(state, call_id);
  // The opening item is set to running with empty arguments, whatever function_call_item filled
  // in, because the arguments follow in events of their own.
  item["status"] = "in_progress";
  item["arguments"] = "";
  push(out, item_event("response.output_item.added", o, std::move(item)));
}

void finish_tool_call(StreamState& state, std::vector<BridgeSseEvent>& out,
                      std::string_view call_id) {
  // An id that was never opened returns before the done mark is set, so it can still be opened and
  // closed later.
  if (!state.marked(neutral::stream::Key(keys::kToolStarted, call_id))) return;
  if (!state.mark_once(neutral::stream::Key(keys::kToolDone, call_id))) return;
  std::uint64_t o = tool_output_index(state, call_id);
  Json data = json::object_with_room(4);
  data["type"] = "response.function_call_arguments.done";
  data["output_index"] = o;
  data["item_id"] = tool_item_id(call_id);
  // Carries the whole arguments, after which the finished item is sent under the same output
  // index.
  data["arguments"] = tool_arguments(state, call_id);
  push(out, std::move(data));
  push(out, item_event("response.output_item.done", o, function_call_item(state, call_id)));
}

void finish_all_tool_calls(StreamState& state, std::vector<BridgeSseEvent>& out) {
  const Json* ids = state.get(keys::kToolIds);
  // A stream without tool calls has no list, and there is nothing to close.
  if (ids == nullptr || !ids->is_array()) return;
  // Closing a call adds entries of its own but never touches the list itself.
  for (const Json& id : *ids) {
    if (id.is_string()) finish_tool_call(state, out, id.get_ref<const std::string&>());
  }
}

std::vector<BridgeSseEvent> encode_events(const std::vector<BridgeStreamEvent>& events,
                                          StreamState& state) {
  std::vector<BridgeSseEvent> out;
  // A starting size, not a limit: the first text alone gives three events, namely item, part and
  // delta.
  out.reserve(events.size() * 2);
  for (const BridgeStreamEvent& event : events) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ResponseStart>) {
            // Stored before the response objects are built, so both opening events can show them.
            // A missing id or model leaves an earlier value in place.
            if (e.id) state.insert(keys::kResponseId, *e.id);
            if (e.model) state.insert(keys::kResponseModel, *e.model);
            push(out, lifecycle_event("response.created",
                                      response_object(state, "in_progress", std::nullopt)));
            push(out, lifecycle_event("response.in_progress",
                                      response_object(state, "in_progress", std::nullopt)));
          } else if constexpr (std::is_same_v<E, ContentBlockStart>) {
            if (const auto* call = std::get_if<ToolCallBlock>(&e.block)) {
              // Passing the block's index lets a later stop that names only that index find this
              // call.
              start_tool_call(state, out, call->id, call->name, e.index);
            } else if (const auto* reasoning = std::get_if<ReasoningBlock>(&e.block)) {
              // The order matters: the upstream id must be stored before the item is announced, as
              // it is ignored afterwards.
              keep_reasoning_identity(state, *reasoning);
              ensure_reasoning_item(state, out);
            } else if (auto refusal = neutral::stream::refusal_text(e.block)) {
              on_refusal(state, out, *refusal);
            }
          } else if constexpr (std::is_same_v<E, TextDelta>) {
            on_text(state, out, e.text);
          } else if constexpr (std::is_same_v<E, ReasoningDelta>) {
            on_reasoning(state, out, e.text);
          } else if constexpr (std::is_same_v<E, ToolCallDelta>) {
            on_tool_call_delta(state, out, e);
          } else if constexpr (std::is_same_v<E, ContentBlockStop>) {
            on_block_stop(state, out, e);
          } else if constexpr (std::is_same_v<E, Finish>) {
            on_finish(state, out, e);
          } else if constexpr (std::is_same_v<E, Done>) {
            on_done(state, out, e);
          } else if constexpr (std::is_same_v<E, Error>) {
            on_error(state, out, e);
          } else if constexpr (std::is_same_v<E, Raw>) {
            // Passed on as it came, without touching the state.
            push(out, e.value);
          }
          // MessageStart opens nothing here: the message item starts with its first text.
        },
        event);
  }
  return out;
}

}  // namespace qb::api_bridge::openai_responses::stream
