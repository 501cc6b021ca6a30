/*
 * Converts Responses API bodies into the neutral model, both a client's request and an upstream's
 * output items. decode_request fills a BridgeRequest and passes input items to decode_input_item,
 * while the decode_output_item overloads turn an output item into stream events through
 * output_item_events. Both paths sort items with is_message and then by type, and keep
 * unrecognised items raw. The functions in the stream namespace share a StreamState, whose
 * prefixed keys hold content indexes, marks for closings already sent and the identity of function
 * calls. That state must last for the whole stream.
 */
#include "qb-ai-api-bridge/openai_responses.h"

#include <utility>

#include "qb-ai-api-bridge/compat.h"
#include "qb-ai-api-bridge/openai_tools.h"
#include "qb-ai-api-bridge/stream.h"
#include "qb-ai-api-bridge/wire_read.h"

namespace qb::api_bridge::openai_responses {

namespace {

// The reasoning text of an item: the texts of its content's text and reasoning blocks and of
// its "reasoning_text" parts, joined; when that is empty, the texts of its "summary" parts.
std::string joined_text(const ResponsesItem& item) {
  std::string out;
  for (const auto& block : openai_content::to_blocks(item.content)) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      out += text->text;
    } else if (const auto* reasoning = std::get_if<ReasoningBlock>(&block)) {
      if (reasoning->text) out += *reasoning->text;
    } else if (const auto* unknown = std::get_if<UnknownBlock>(&block)) {
      // A part the content reader did not recognise may still hold reasoning text; other unknown
      // parts add nothing.
      if (auto text = compat::reasoning_text_of_part(unknown->raw)) out += *text;
    }
  }
  if (!out.empty()) return out;
  // "summary" is not a named member of the item, so it is looked up in extra; a value that is not
  // an array is ignored.
  if (auto summary = item.extra.find("summary");
      summary != item.extra.end() && summary->second.is_array()) {
    for (const auto& text :
         compat::collect_texts(summary->second.get_ref<const Json::array_t&>())) {
      out += text;
    }
  }
  return out;
}

// Prefers call_id over the item's own id: "c1" with id "i1" gives "c1". Calls and their outputs
// both go through here, so the two sides choose their id by the same rule. With neither present
// the result is an empty string.
std::string call_id_of(const ResponsesItem& item) {
  if (item.call_id) return *item.call_id;
  if (item.id) return *item.id;
  return {};
}

// Accepts arguments as JSON text or as a ready value. Text is parsed, any other value is copied
// unchanged, and absent arguments or text that yields no value become null.
Json arguments_value(const std::optional<Json>& arguments) {
  if (!arguments) return nullptr;
  if (!arguments->is_string()) return *arguments;
  return api_bridge::stream::parse_arguments(arguments->get_ref<const std::string&>())
      .value_or(nullptr);
}

// The type may be missing but the role may not: {"role":"user"} is a message, while
// {"type":"message"} alone is not and ends up as a raw item.
bool is_message(const ResponsesItem& item) {
  return (!item.type || *item.type == "message") && item.role.has_value();
}

}  // namespace

namespace request {

// Takes the item by value so that a message's content and a tool output's text can be moved out.
// The message test comes first, because a message may have no type for the later comparisons to
// match.
BridgeMessage decode_input_item(ResponsesItem item) {
  if (is_message(item)) {
    MessageItem message;
    // An unreadable role falls back to User on the request side; output items fall back to
    // Assistant.
    message.role = parse_role(*item.role).value_or(Role::User);
    message.content = openai_content::to_blocks(std::move(item.content));
    message.id = std::move(item.id);
    return message;
  }
  const std::string type = item.type.value_or(std::string());
  if (type == "reasoning") {
    ReasoningItem reasoning;
    reasoning.id = item.id;
    // Empty text leaves the field unset, so a reasoning item with only encrypted content does not
    // claim to have text.
    if (std::string text = joined_text(item); !text.empty()) reasoning.text = std::move(text);
    reasoning.encrypted = reasoning_identity(item).encrypted;
    return reasoning;
  }
  if (type == "function_call") {
    ToolCallItem call;
    call.id = call_id_of(item);
    call.name = item.name.value_or(std::string());
    call.arguments = arguments_value(item.arguments);
    return call;
  }
  if (type == "function_call_output") {
    ToolResultItem result;
    result.tool_call_id = call_id_of(item);
    // Without an output the result keeps its empty content but is still returned, so the call id
    // is not lost.
    if (item.output) {
      if (item.output->is_string()) {
        result.content.emplace_back(TextBlock{std::move(item.output->get_ref<std::string&>())});
      } else if (item.output->is_array()) {
        // A list of input parts is content like a message's; anything else is kept as it came.
        OpenAiContent parts = OpenAiContent::deserialize(*item.output);
        if (std::holds_alternative<std::vector<OpenAiContentPart>>(parts)) {
          result.content = openai_content::to_blocks(parts);
        } else {
          // The list did not read as content parts, so each element becomes its own block and the
          // order and count are kept.
          for (const auto& element : *item.output) {
            result.content.emplace_back(UnknownBlock{element});
          }
        }
      } else {
        result.content.emplace_back(UnknownBlock{*item.output});
      }
    }
    return result;
  }
  // Also reached by items with neither type nor role, whose type compares as an empty string.
  return RawItem{item.serialize()};
}

std::expected<BridgeRequest, BridgeError> decode_request(Json body) {
  // Tool schemas are read once, straight from the body, rather than copied into the record.
  auto read = wire::read_without_list(
      body, "tools", [](const Json& b) { return ResponsesRequest::deserialize(b); });
  // A body that cannot be read stops here with the reader's message, before anything is moved out
  // of it.
  if (!read) return std::unexpected(BridgeError(BridgeError::Kind::InvalidRequest, read.error()));
  ResponsesRequest& source = *read;
  BridgeRequest out;
  // The body may be moved only now, after the read above has finished with it.
  out.raw_body = std::move(body);
  out.source_api_type = ApiType::OpenAiResponses;
  out.model = std::move(source.model);
  out.system = openai_content::to_blocks(source.instructions);
  // Refers into out.raw_body, so it must be taken after the move above, and raw_body must not
  // change while the loops below run.
  const Json::array_t& tools = wire::list_member(*out.raw_body, "tools");
  out.tools.reserve(tools.size());
  for (const auto& tool : tools) {
    if (auto function = openai_tools::read_function_tool(tool)) {
      out.tools.push_back(std::move(*function));
    }
  }
  // A second pass over the same list, so function tools and hosted tools each keep their relative
  // order. A tool that neither reader accepts is in neither list.
  for (const auto& tool : tools) {
    if (auto hosted = openai_tools::read_hosted_tool(tool)) {
      out.hosted_tools.push_back(std::move(*hosted));
    }
  }
  // An object whose "type" names a hosted tool selects that tool. Other forms, such as a plain
  // string or an object with another type, leave kind empty and go to the general conversion.
  if (source.tool_choice) {
    const Json& choice = *source.tool_choice;
    const Json* type = choice.is_object() ? json::find_member(choice, "type") : nullptr;
    std::optional<HostedToolKind> kind;
    if (type != nullptr && type->is_string()) {
      kind = hosted_tool_kind_from_type(type->get_ref<const std::string&>());
    }
    out.tool_choice = kind ? ToolChoice::hosted_tool(*kind) : tools::convert_tool_choice(&choice);
  }
  // An absent flag means no streaming, while the sampling settings below stay unset when the
  // client did not send them.
  out.stream = source.stream.value_or(false);
  out.temperature = source.temperature;
  out.top_p = source.top_p;
  out.max_output_tokens = source.max_output_tokens;
  if (source.reasoning) {
    ReasoningSettings reasoning;
    reasoning.effort = std::move(source.reasoning->effort);
    // Settings without a named member are carried over under their own keys.
    for (auto& [key, value] : source.reasoning->extra) {
      reasoning.extensions.emplace(key, std::move(value));
    }
    out.reasoning = std::move(reasoning);
  }
  if (source.input) {
    auto& input = *source.input;
    // A bare string is shorthand for a single message, whose role stays at the MessageItem
    // default.
    if (auto* text = std::get_if<std::string>(&input)) {
      MessageItem message;
      message.content.emplace_back(TextBlock{std::move(*text)});
      out.messages.emplace_back(std::move(message));
    } else if (auto* items = std::get_if<std::vector<ResponsesItem>>(&input)) {
      out.messages.reserve(items->size());
      // Each item gives exactly one message, so order and count match the input.
      for (auto& item : *items) out.messages.push_back(decode_input_item(std::move(item)));
    } else if (auto* other = std::get_if<Json>(&input)) {
      // Input that is neither text nor a list of items is kept whole as one raw element.
      out.messages.emplace_back(RawItem{std::move(*other)});
    }
  }
  return out;
}

}  // namespace request

namespace {

// The events of one output item; `index_of(position)` gives the neutral index of the item's
// content block at `position`.
template <class IndexOf>
void output_item_events(std::vector<BridgeStreamEvent>& events,
                        const std::optional<std::string>& response_id, std::uint64_t output_index,
                        const ResponsesItem& item, IndexOf index_of) {
  if (is_message(item)) {
    MessageStart start;
    start.role = parse_role(*item.role).value_or(Role::Assistant);
    // An item without an id gets one built from the response id and its position: response "r" and
    // output 2 give "r:2", or "response:2" when the response id is missing too.
    start.id =
        item.id ? *item.id : response_id.value_or("response") + ":" + std::to_string(output_index);
    events.emplace_back(std::move(start));
    // Counts each block, whatever its kind, so a position matches the block's place in the
    // content.
    std::uint64_t position = 0;
    for (auto& block : openai_content::to_blocks(item.content)) {
      api_bridge::stream::push_block_events(events, index_of(position++), std::move(block));
    }
    // Sent even when the content is empty, so each MessageStart here is paired with a Finish.
    events.emplace_back(Finish{});
    return;
  }
  const std::string type = item.type.value_or(std::string());
  if (type == "reasoning") {
    // A whole reasoning block: its start, the text and its stop, so that an encoder never sees
    // a delta of a block that was not opened. Opaque reasoning alone is a block too: the client
    // hands it back with its next turn.
    ReasoningBlock block = reasoning_identity(item);
    if (std::string text = joined_text(item); !text.empty()) block.text = std::move(text);
    // An item with only an id produces no events; either text or encrypted content is needed to
    // open a block.
    if (block.text || block.encrypted) {
      api_bridge::stream::push_block_events(events, index_of(0), std::move(block));
    }
    return;
  }
  if (type == "function_call") {
    std::string arguments;
    // Absent arguments become empty text. The complete arguments travel in a single delta.
    if (item.arguments) arguments = api_bridge::stream::arguments_text(*item.arguments);
    events.emplace_back(ToolCallDelta{item.name, call_id_of(item), std::move(arguments)});
    return;
  }
  events.emplace_back(Raw{item.serialize(), {}});
}

}  // namespace

// Numbers blocks without stream state. Blocks of a message are counted from 0 within it, and a
// reasoning item takes its output index, so one at output 3 gets index 3.
void decode_output_item(std::vector<BridgeStreamEvent>& events,
                        const std::optional<std::string>& response_id, std::uint64_t output_index,
                        const ResponsesItem& item) {
  const bool message = is_message(item);
  output_item_events(events, response_id, output_index, item,
                     [&](std::uint64_t position) { return message ? position : output_index; });
}

// Numbers blocks through the stream's state, continuing across items: a message at output 0 with
// two blocks gets 0 and 1, and a reasoning item at output 1 then gets 2.
void decode_output_item(std::vector<BridgeStreamEvent>& events,
                        const std::optional<std::string>& response_id, std::uint64_t output_index,
                        const ResponsesItem& item, StreamState& state) {
  output_item_events(events, response_id, output_index, item, [&](std::uint64_t position) {
    return stream::state_index_for(state, output_index, position);
  });
}

// Each count is chosen by presence, not by value, so input_tokens of 0 wins over prompt_tokens of
// 5. The total is copied as reported and never computed.
std::optional<Usage> neutral_usage(const std::optional<OpenAiUsage>& usage) {
  if (!usage) return std::nullopt;
  Usage out;
  out.input_tokens = usage->input_tokens ? usage->input_tokens : usage->prompt_tokens;
  out.output_tokens = usage->output_tokens ? usage->output_tokens : usage->completion_tokens;
  out.total_tokens = usage->total_tokens;
  return out;
}

// Only "content_filter" is told apart; a missing detail, a missing reason or any other reason
// counts as Length.
FinishReason incomplete_finish_reason(const ResponsesResponse& response) {
  auto details = response.extra.find("incomplete_details");
  if (details != response.extra.end()) {
    auto reason = wire::string_member(details->second, "reason");
    if (reason == "content_filter") return FinishReason::ContentFilter;
  }
  return FinishReason::Length;
}

std::string error_message(const Json& error, std::string_view fallback) {
  if (auto message = wire::string_member(error, "message")) return std::move(*message);
  return std::string(fallback);
}

// Collects what identifies reasoning apart from its text, which callers add themselves. Empty
// strings count as absent, so callers can test encrypted for presence alone.
ReasoningBlock reasoning_identity(const ResponsesItem& item) {
  ReasoningBlock out;
  if (auto it = item.extra.find("encrypted_content");
      it != item.extra.end() && it->second.is_string() &&
      !it->second.get_ref<const std::string&>().empty()) {
    out.encrypted = it->second.get<std::string>();
  }
  if (item.id && !item.id->empty()) out.extensions.emplace("id", *item.id);
  return out;
}

// Must stay equal to the literal compared in decode_input_item and output_item_events.
std::string_view function_call_type() {
  return "function_call";
}

namespace stream {

// The first call for an index wins: a later one adds no event, and its block is dropped even if it
// differs.
void close_content(std::vector<BridgeStreamEvent>& events, StreamState& state, std::uint64_t index,
                   std::optional<ContentBlock> block) {
  if (!state.mark_once(api_bridge::stream::Key("content_done:").number(index))) return;
  events.emplace_back(ContentBlockStop{index, std::move(block)});
}

// Marks use a prefix of their own, so closing output 0 does not block closing content 0.
void close_message(std::vector<BridgeStreamEvent>& events, StreamState& state,
                   std::uint64_t output_index) {
  if (!state.mark_once(api_bridge::stream::Key("message_done:").number(output_index))) return;
  events.emplace_back(Finish{});
}

namespace {

// Gives a pair its index on first sight and the same one afterwards. Content and summary parts
// draw on one counter, so their indexes never clash: content (0,0) gets 0, summary (1,0) gets 1,
// and asking for content (0,0) again returns 0.
std::uint64_t indexed_part(StreamState& state, std::string_view prefix, std::uint64_t output_index,
                           std::uint64_t part) {
  api_bridge::stream::Key key(prefix);
  // The colon keeps pairs apart: output 1 part 12 is "1:12" and output 11 part 2 is "11:2", where
  // both would otherwise read "112".
  key.number(output_index).text(":").number(part);
  if (auto known = state.index(key)) return *known;
  std::uint64_t next = state.index("responses_next_content_index").value_or(0);
  state.insert("responses_next_content_index", next + 1);
  state.insert(key, next);
  return next;
}

}  // namespace

std::uint64_t state_index_for(StreamState& state, std::uint64_t output_index,
                              std::uint64_t content_index) {
  return indexed_part(state, "responses_content_index:", output_index, content_index);
}

// Has its own prefix, so summary part 0 and content part 0 of the same output get different
// indexes.
std::uint64_t summary_state_index_for(StreamState& state, std::uint64_t output_index,
                                      std::uint64_t summary_index) {
  return indexed_part(state, "responses_summary_index:", output_index, summary_index);
}

void record_function_call_item(StreamState& state, std::uint64_t output_index,
                               const ResponsesItem& item) {
  // An item without a type does not compare equal either, so it is not recorded.
  if (item.type != function_call_type()) return;
  using api_bridge::stream::Key;
  // An item without an id gets a key made from its position, such as "function_call_item_2" for
  // output 2.
  std::string item_key = item.id ? *item.id : Key("function_call_item_", output_index).str();
  // With neither id present nothing is stored, rather than an empty call id.
  if (item.call_id || item.id)
    state.insert(Key("response_tool_call_id:", item_key), call_id_of(item));
  if (item.name && !item.name->empty())
    state.insert(Key("response_tool_name:", item_key), *item.name);
  // Links the output index to the item key, under which the call id and name are stored. It comes
  // last because it moves item_key away.
  state.insert(Key("response_tool_item_for_output:", output_index), std::move(item_key));
}

}  // namespace stream

}  // namespace qb::api_bridge::openai_responses
