#include "qb-ai-api-bridge/openai_responses/stream_decode.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "qb-ai-api-bridge/openai_responses/bodies.h"
#include "qb-ai-api-bridge/openai_responses/decode.h"
#include "qb-ai-api-bridge/openai_responses/stream_object.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::openai_responses::stream {

namespace {

using json::Json;
using neutral::BridgeError;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::FinishReason;
using neutral::parse_role;
using neutral::Raw;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::Role;
using neutral::StreamState;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallDelta;
using Events = std::vector<BridgeStreamEvent>;
namespace shared = neutral::stream;

// A stored id or name: a string that is not empty.
std::optional<std::string> stored_text(const StreamState& state, std::string_view key) {
  const Json* value = state.get(key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// The text of a "delta", "text" or "arguments" value: none or null as "", a string as itself,
// anything else as its compact JSON text.
std::string value_text(const Json* value) {
  return value == nullptr ? std::string() : shared::arguments_text(*value);
}

const Json* extra_member(const ResponsesStreamEvent& event, std::string_view key) {
  auto it = event.extra.find(key);
  return it == event.extra.end() ? nullptr : &it->second;
}

const Json* present(const std::optional<Json>& value) {
  return value && !value->is_null() ? &*value : nullptr;
}

bool is_message(const ResponsesItem& item) {
  return (!item.type || *item.type == "message") && item.role.has_value();
}

bool is_function_call(const ResponsesItem& item) {
  return item.type == function_call_type();
}

bool is_reasoning(const ResponsesItem& item) {
  return item.type == "reasoning";
}

// The id the stream gives a message item when it is announced.
std::string streamed_message_id(const ResponsesItem& item, std::uint64_t output_index) {
  return item.id ? *item.id : shared::Key("response_message_", output_index).str();
}

std::optional<ContentBlock> first_block(const ResponsesStreamEvent& event) {
  if (!event.item) return std::nullopt;
  auto blocks = openai::content::to_blocks(event.item->content);
  if (blocks.empty()) return std::nullopt;
  return std::move(blocks.front());
}

// Closes every block of output `output_index` that was started and is still open, in index
// order, so that a client sees one stop for each start even when the upstream skipped the
// part's own end event.
void close_open_blocks(Events& events, StreamState& state, std::uint64_t output_index,
                       std::optional<ContentBlock> last = std::nullopt) {
  std::vector<std::uint64_t> indexes;
  for (std::string_view kind : {"responses_content_index:", "responses_summary_index:"}) {
    shared::Key prefix_key = shared::Key(kind, output_index);
    const std::string_view prefix = prefix_key.text(":").view();
    for (auto it = state.entries().lower_bound(prefix);
         it != state.entries().end() && it->first.starts_with(prefix); ++it) {
      if (auto index = wire::non_negative_integer(it->second)) indexes.push_back(*index);
    }
  }
  std::sort(indexes.begin(), indexes.end());
  std::erase_if(indexes, [&](std::uint64_t index) {
    return !state.marked(shared::Key("content_start:", index));
  });
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const bool final = i + 1 == indexes.size();
    if (!state.marked(shared::Key("content_done:", indexes[i]))) {
      close_content(events, state, indexes[i], final ? std::move(last) : std::nullopt);
    } else if (final && last) {
      // Its part ended before the item did: the item's last word goes to the block once more.
      events.emplace_back(ContentBlockStop{indexes[i], std::move(last)});
    }
  }
}

// The function-call key of an argument event: its "item_id", else the key of the item
// recorded at its output index, else "function_call".
std::string argument_key(const StreamState& state, const ResponsesStreamEvent& event,
                         std::uint64_t output_index) {
  if (event.item_id) return *event.item_id;
  if (auto recorded =
          stored_text(state, shared::Key("response_tool_item_for_output:", output_index))) {
    return std::move(*recorded);
  }
  return "function_call";
}

ToolCallDelta argument_delta(const StreamState& state, const std::string& key,
                             std::string arguments) {
  auto id = stored_text(state, shared::Key("response_tool_call_id:", key));
  return ToolCallDelta{stored_text(state, shared::Key("response_tool_name:", key)),
                       id ? std::move(*id) : key, std::move(arguments)};
}

void start_response(Events& events, StreamState& state, const ResponsesStreamEvent& event) {
  if (event.response) {
    shared::push_response_start(events, state, event.response->id, event.response->model);
  } else {
    shared::push_response_start(events, state, std::nullopt, std::nullopt);
  }
}

void finish_response(Events& events, StreamState& state, const ResponsesStreamEvent& event) {
  if (!state.mark_once("response_done")) return;
  events.emplace_back(
      Done{event.response ? neutral_usage(event.response->usage) : std::nullopt, {}});
}

void item_added(Events& events, StreamState& state, const ResponsesStreamEvent& event,
                std::uint64_t output_index) {
  shared::push_response_start(events, state, std::nullopt, std::nullopt);
  if (!event.item) return;
  const ResponsesItem& item = *event.item;
  record_function_call_item(state, output_index, item);
  if (is_function_call(item)) {
    std::string arguments = item.arguments ? shared::arguments_text(*item.arguments) : "";
    if (!arguments.empty()) {
      // The arguments went out whole with the call: later events of the call add nothing.
      std::string key = item.id ? *item.id : shared::Key("function_call_item_", output_index).str();
      state.mark_once(shared::Key("response_tool_delta_seen:", key));
    }
    events.emplace_back(ToolCallDelta{item.name, item.call_id.value_or(item.id.value_or("")),
                                      std::move(arguments)});
  } else if (is_message(item)) {
    shared::push_message_start(events, state, streamed_message_id(item, output_index),
                               parse_role(*item.role).value_or(Role::Assistant));
  } else if (is_reasoning(item) && item.id && !item.id->empty()) {
    state.insert(shared::Key("response_reasoning_id:", output_index), *item.id);
  }
}

void function_call_done(Events& events, StreamState& state, const ResponsesStreamEvent& event,
                        std::uint64_t output_index, bool announced) {
  const ResponsesItem& item = *event.item;
  const std::string key = function_call_item_key(state, item, output_index);
  const shared::Key done_key = shared::Key("response_tool_done_seen:", key);
  if (state.marked(shared::Key("response_tool_delta_seen:", key)) || state.marked(done_key)) return;
  state.mark_once(done_key);
  if (!announced) {
    const std::optional<std::string> response_id =
        event.response ? event.response->id : std::nullopt;
    decode_output_item(events, response_id, output_index, item, state);
    return;
  }
  // The call went out when it was added, without its arguments: only they are left.
  std::string arguments = item.arguments ? shared::arguments_text(*item.arguments) : "";
  if (arguments.empty()) return;
  events.emplace_back(argument_delta(state, key, std::move(arguments)));
}

void item_done(Events& events, StreamState& state, const ResponsesStreamEvent& event,
               std::uint64_t output_index) {
  const shared::Key seen_key = shared::Key("stream_output_seen:", output_index);
  if (!event.item) {
    if (!state.marked(seen_key)) return;
    close_open_blocks(events, state, output_index);
    close_message(events, state, output_index);
    return;
  }
  const ResponsesItem& item = *event.item;
  const bool announced_call =
      state.get(shared::Key("response_tool_item_for_output:", output_index)) != nullptr;
  record_function_call_item(state, output_index, item);
  if (is_function_call(item)) {
    function_call_done(events, state, event, output_index, announced_call);
    return;
  }
  if (state.marked(seen_key)) {
    // The streamed reasoning is complete: its last block carries what only the item holds.
    std::optional<ContentBlock> last;
    if (is_reasoning(item)) {
      if (ReasoningBlock identity = reasoning_identity(item); identity.encrypted) {
        last = std::move(identity);
      }
    }
    close_open_blocks(events, state, output_index, std::move(last));
    // A reasoning item is no message: it ends without a Finish.
    if (!is_reasoning(item)) close_message(events, state, output_index);
    return;
  }
  // An item whose content never streamed: converted once, its blocks numbered by the stream.
  state.mark_once(seen_key);
  const bool message = is_message(item);
  if (message &&
      state.marked(shared::Key("message_start:", streamed_message_id(item, output_index)))) {
    std::uint64_t position = 0;
    for (auto& block : openai::content::to_blocks(item.content)) {
      shared::push_block_events(events, state_index_for(state, output_index, position++),
                                std::move(block));
    }
    close_message(events, state, output_index);
    return;
  }
  const std::optional<std::string> response_id = event.response ? event.response->id : std::nullopt;
  decode_output_item(events, response_id, output_index, item, state);
  if (message) state.mark_once(shared::Key("message_done:", output_index));
}

// A reasoning block as it starts: no text yet, the item's id when it was announced with one.
ReasoningBlock reasoning_start(const StreamState& state, std::uint64_t output_index) {
  ReasoningBlock out;
  if (auto id = stored_text(state, shared::Key("response_reasoning_id:", output_index))) {
    out.extensions.emplace("id", std::move(*id));
  }
  return out;
}

// A reasoning delta, from the reasoning text or the summary of a reasoning item: its block
// opens with the first delta.
void reasoning_delta(Events& events, StreamState& state, std::uint64_t output_index,
                     std::uint64_t index, std::string text) {
  state.mark_once(shared::Key("stream_output_seen:", output_index));
  state.mark_once(shared::Key("text_delta_seen:", index));
  shared::push_content_start(events, state, index, reasoning_start(state, output_index));
  events.emplace_back(ReasoningDelta{index, std::move(text)});
}

// The whole text of a part at its end event, sent only when no delta of it came.
template <class Delta>
void text_done(Events& events, StreamState& state, std::uint64_t output_index, std::uint64_t index,
               const Json* text, ContentBlock start) {
  state.mark_once(shared::Key("stream_output_seen:", output_index));
  if (state.marked(shared::Key("text_delta_seen:", index))) return;
  shared::push_content_start(events, state, index, std::move(start));
  events.emplace_back(Delta{index, value_text(text)});
}

void close_started(Events& events, StreamState& state, std::uint64_t index,
                   std::optional<ContentBlock> block) {
  // A stop for a block that never started would name a block the client does not know.
  if (!state.marked(shared::Key("content_start:", index))) return;
  close_content(events, state, index, std::move(block));
}

// The block of the summary part a summary event belongs to ("summary_index", else its content
// index): apart from the item's reasoning text parts.
std::uint64_t summary_block(StreamState& state, const ResponsesStreamEvent& event,
                            std::uint64_t output_index, std::uint64_t content_index) {
  std::uint64_t part = content_index;
  if (const Json* index = extra_member(event, "summary_index")) {
    if (auto value = wire::non_negative_integer(*index)) part = *value;
  }
  return summary_state_index_for(state, output_index, part);
}

Error failure(const ResponsesStreamEvent& event, std::string_view type) {
  if (const Json* error = present(event.error)) {
    return Error{error_message(*error, type), *error};
  }
  // A failed response carries its error inside the response object.
  if (event.response) {
    if (const Json* error = present(event.response->error)) {
      return Error{error_message(*error, type), *error};
    }
  }
  return Error{std::string(type), std::nullopt};
}

}  // namespace

std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_stream_event(const Json& data,
                                                                               StreamState& state) {
  auto read = ResponsesStreamEvent::deserialize(data);
  if (!read) return std::unexpected(BridgeError(BridgeError::Kind::InvalidResponse, read.error()));
  const ResponsesStreamEvent& event = *read;
  const std::uint64_t o = event.output_index.value_or(0);
  const std::uint64_t c = event.content_index.value_or(0);
  const std::string_view type = event.type ? std::string_view(*event.type) : std::string_view();
  Events events;

  if (type == "response.created" || type == "response.queued" || type == "response.in_progress") {
    start_response(events, state, event);
  } else if (type == "response.completed") {
    start_response(events, state, event);
    finish_response(events, state, event);
  } else if (type == "response.incomplete") {
    // A response cut short (output limit or content filter) ends like a finished one, with the
    // reason it stopped.
    start_response(events, state, event);
    const FinishReason reason =
        event.response ? incomplete_finish_reason(*event.response) : FinishReason::Length;
    events.emplace_back(Finish{reason, std::nullopt, {}});
    finish_response(events, state, event);
  } else if (type == "response.failed") {
    events.emplace_back(failure(event, type));
  } else if (type == "error") {
    if (present(event.error)) {
      events.emplace_back(failure(event, type));
    } else {
      const Json* message = extra_member(event, "message");
      events.emplace_back(Error{message != nullptr && message->is_string()
                                    ? message->get<std::string>()
                                    : std::string(type),
                                data});
    }
  } else if (type == "response.output_item.added") {
    item_added(events, state, event, o);
  } else if (type == "response.content_part.added") {
    const std::uint64_t index = state_index_for(state, o, c);
    state.mark_once(shared::Key("stream_output_seen:", o));
    if (event.item) {
      auto block = first_block(event);
      shared::push_content_start(events, state, index,
                                 block ? std::move(*block) : ContentBlock(TextBlock{}));
    }
  } else if (type == "response.output_text.delta") {
    const std::uint64_t index = state_index_for(state, o, c);
    state.mark_once(shared::Key("stream_output_seen:", o));
    state.mark_once(shared::Key("text_delta_seen:", index));
    shared::push_content_start(events, state, index, TextBlock{});
    events.emplace_back(TextDelta{index, value_text(present(event.delta))});
  } else if (type == "response.output_text.done") {
    text_done<TextDelta>(events, state, o, state_index_for(state, o, c),
                         extra_member(event, "text"), TextBlock{});
  } else if (type == "response.reasoning_text.delta" || type == "response.reasoning.delta") {
    reasoning_delta(events, state, o, state_index_for(state, o, c),
                    value_text(present(event.delta)));
  } else if (type == "response.reasoning_summary_text.delta") {
    reasoning_delta(events, state, o, summary_block(state, event, o, c),
                    value_text(present(event.delta)));
  } else if (type == "response.reasoning_text.done") {
    text_done<ReasoningDelta>(events, state, o, state_index_for(state, o, c),
                              extra_member(event, "text"), reasoning_start(state, o));
  } else if (type == "response.reasoning_summary_text.done") {
    text_done<ReasoningDelta>(events, state, o, summary_block(state, event, o, c),
                              extra_member(event, "text"), reasoning_start(state, o));
  } else if (type == "response.refusal.delta") {
    // A refusal goes on whole, at its end.
    state.mark_once(shared::Key("stream_output_seen:", o));
  } else if (type == "response.refusal.done") {
    const std::uint64_t index = state_index_for(state, o, c);
    state.mark_once(shared::Key("stream_output_seen:", o));
    if (state.mark_once(shared::Key("content_done:", index))) {
      shared::push_block_events(events, index,
                                shared::refusal_block(value_text(extra_member(event, "refusal"))));
    }
  } else if (type == "response.content_part.done") {
    const std::uint64_t index = state_index_for(state, o, c);
    state.mark_once(shared::Key("stream_output_seen:", o));
    close_started(events, state, index, first_block(event));
  } else if (type == "response.reasoning_summary_part.done") {
    close_started(events, state, summary_block(state, event, o, c), std::nullopt);
  } else if (type == "response.output_item.done") {
    item_done(events, state, event, o);
  } else if (type == "response.function_call_arguments.delta") {
    const std::string key = argument_key(state, event, o);
    state.mark_once(shared::Key("response_tool_delta_seen:", key));
    events.emplace_back(argument_delta(state, key, value_text(present(event.delta))));
  } else if (type == "response.function_call_arguments.done") {
    const std::string key = argument_key(state, event, o);
    state.mark_once(shared::Key("response_tool_done_seen:", key));
    if (!state.marked(shared::Key("response_tool_delta_seen:", key))) {
      events.emplace_back(argument_delta(state, key, value_text(extra_member(event, "arguments"))));
    }
  } else {
    events.emplace_back(Raw{data, {}});
  }
  return events;
}

}  // namespace qb::api_bridge::openai_responses::stream
