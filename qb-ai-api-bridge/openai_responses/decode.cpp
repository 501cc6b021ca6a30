/*
 * Turns Responses API JSON into the neutral model: a client's body into a BridgeRequest, and an
 * upstream answer's output items into stream events. decode_request first tries decode_plain,
 * which reads members straight from the JSON; when that gives up, its half-filled result is
 * dropped and the same body goes through the ResponsesRequest record. Both ways share
 * message_item, call_item, read_tools and read_reasoning, so a rule changed there changes in both.
 * Output items go through output_item_events, whose caller supplies the numbering of content
 * blocks. The functions in `stream` keep their counters, once-only marks and tool keys in the
 * StreamState that the caller passes along.
 */
#include "qb-ai-api-bridge/openai_responses/decode.h"

#include <string_view>
#include <utility>

#include "qb-ai-api-bridge/compat/compat.h"
#include "qb-ai-api-bridge/neutral/request_members.h"
#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/openai/tools.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::openai_responses {

namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeMessage;
using neutral::BridgeRequest;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStop;
using neutral::Finish;
using neutral::FinishReason;
using neutral::hosted_tool_kind_from_type;
using neutral::HostedToolKind;
using neutral::MessageItem;
using neutral::MessageStart;
using neutral::parse_role;
using neutral::Raw;
using neutral::RawItem;
using neutral::ReasoningBlock;
using neutral::ReasoningItem;
using neutral::ReasoningSettings;
using neutral::Role;
using neutral::StreamState;
using neutral::TextBlock;
using neutral::ToolCallDelta;
using neutral::ToolCallItem;
using neutral::ToolChoice;
using neutral::ToolResultItem;
using neutral::UnknownBlock;
using neutral::Usage;
using openai::OpenAiContent;
using openai::OpenAiContentPart;
using openai::OpenAiUsage;

// The reasoning text of an item: the texts of its content's text and reasoning blocks and of
// its "reasoning_text" parts, joined; when that is empty, the texts of its "summary" parts.
std::string joined_text(const ResponsesItem& item) {
  std::string out;
  // Pieces are joined with no separator: a "reasoning_text" part "a" and an "output_text" part
  // "bc" give "abc".
  for (const auto& block : openai::content::to_blocks(item.content)) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      out += text->text;
    } else if (const auto* reasoning = std::get_if<ReasoningBlock>(&block)) {
      if (reasoning->text) out += *reasoning->text;
    } else if (const auto* unknown = std::get_if<UnknownBlock>(&block)) {
      // A part held as an UnknownBlock may still carry reasoning text, so its raw JSON is
      // searched; one without such text adds nothing.
      if (auto text = compat::reasoning_text_of_part(unknown->raw)) out += *text;
    }
  }
  // The summary is only a fallback and is not mixed with content: once a content part has given
  // text, the summary's texts are ignored.
  if (!out.empty()) return out;
  if (auto summary = item.extra.find("summary");
      summary != item.extra.end() && summary->second.is_array()) {
    for (const auto& text :
         compat::collect_texts(summary->second.get_ref<const Json::array_t&>())) {
      out += text;
    }
  }
  return out;
}

// The call id of a call or its output: "call_id", else "id", else empty.
std::string call_id_of(const std::string* call_id, const std::string* id) {
  // Presence decides, not content: an empty "call_id" string still wins over a filled "id".
  if (call_id) return *call_id;
  if (id) return *id;
  return {};
}

// Turns the record's optionals into pointers, so that the record path and decode_plain_item follow
// one order of preference. The pointers refer into `item` and are used only during the call.
std::string call_id_of(const ResponsesItem& item) {
  return call_id_of(item.call_id ? &*item.call_id : nullptr, item.id ? &*item.id : nullptr);
}

// The arguments of a call as a JSON value. A string is parsed as JSON text, so "{\"q\":1}" becomes
// the object {"q":1}; text that does not parse, such as "not json" or blanks, becomes null, as
// absent arguments do, and the call itself is kept. A value that is not a string, such as [1], is
// copied as it is.
Json arguments_value(const Json* arguments) {
  if (arguments == nullptr) return nullptr;
  if (!arguments->is_string()) return wire::plain::copy(*arguments);
  return neutral::stream::parse_arguments(arguments->get_ref<const std::string&>())
      .value_or(nullptr);
}

// Whether an item of this type and role is a message: no type or "message", and a role.
bool is_message(const std::string* type, const std::string* role) {
  // The role is what counts: {"role":"user"} is a message without a type, while {"type":"message"}
  // without a role is not one and ends up as a raw item or event.
  return (type == nullptr || std::string_view(*type) == "message") && role != nullptr;
}

bool is_message(const ResponsesItem& item) {
  return is_message(item.type ? &*item.type : nullptr, item.role ? &*item.role : nullptr);
}

// A message item of `role` ("user" for an unknown role).
MessageItem message_item(const std::string& role, std::vector<ContentBlock> content) {
  MessageItem message;
  // An unknown role such as "critic" is read as the user's. Output items do not come through here;
  // output_item_events falls back to the assistant instead.
  message.role = parse_role(role).value_or(Role::User);
  message.content = std::move(content);
  return message;
}

// A function call item.
ToolCallItem call_item(std::string id, const std::string* name, const Json* arguments) {
  ToolCallItem call;
  call.id = std::move(id);
  // A call without a name is not refused; the name keeps its default, the empty string.
  if (name) call.name = *name;
  call.arguments = arguments_value(arguments);
  return call;
}

}  // namespace

namespace request {

// The message test comes first because a message may have no type; the later branches go by the
// type alone. The item is taken by value so that its content, id and output text can be moved out.
// A type that no branch knows is kept whole as a RawItem, so its members are not lost.
BridgeMessage decode_input_item(ResponsesItem item) {
  if (is_message(item)) {
    MessageItem message =
        message_item(*item.role, openai::content::to_blocks(std::move(item.content)));
    message.id = std::move(item.id);
    return message;
  }
  // A missing type becomes the empty string, which matches no branch below, so such an item
  // reaches the RawItem at the end.
  const std::string type = item.type.value_or(std::string());
  if (type == "reasoning") {
    ReasoningItem reasoning;
    reasoning.id = item.id;
    // The text is set only when there is some, so an item with nothing but encrypted content keeps
    // its text unset rather than empty.
    if (std::string text = joined_text(item); !text.empty()) reasoning.text = std::move(text);
    // Only the encrypted part is taken from the identity, since a ReasoningItem has its own id
    // field. Going through reasoning_identity also makes an empty "encrypted_content" count as
    // absent.
    reasoning.encrypted = reasoning_identity(item).encrypted;
    return reasoning;
  }
  if (type == "function_call") {
    return call_item(call_id_of(item), item.name ? &*item.name : nullptr,
                     item.arguments ? &*item.arguments : nullptr);
  }
  if (type == "function_call_output") {
    ToolResultItem result;
    result.tool_call_id = call_id_of(item);
    if (item.output) {
      if (item.output->is_string()) {
        result.content.emplace_back(TextBlock{std::move(item.output->get_ref<std::string&>())});
      } else if (item.output->is_array()) {
        // A list of input parts is content like a message's; anything else is kept as it came.
        OpenAiContent parts = OpenAiContent::deserialize(*item.output);
        // Only a list that reads as content parts holds this alternative. One like ["a",{"b":1}]
        // does not, and each of its elements is then kept as an UnknownBlock, in order.
        if (std::holds_alternative<std::vector<OpenAiContentPart>>(parts)) {
          result.content = openai::content::to_blocks(parts);
        } else {
          for (const auto& element : *item.output) {
            result.content.emplace_back(UnknownBlock{element});
          }
        }
      } else {
        // An output that is neither text nor a list, an object for example, is kept as one block.
        result.content.emplace_back(UnknownBlock{*item.output});
      }
    }
    return result;
  }
  return RawItem{item.serialize()};
}

namespace {

// The tools, the tool choice and the reasoning settings of the body.
void read_tools(const Json& body, const Json* tool_choice, BridgeRequest& out) {
  // Needs the original body, not the record, as the tool list is read from the JSON itself. Shared
  // by both request paths.
  const Json::array_t& tools = wire::list_member(body, "tools");
  out.tools.reserve(tools.size());
  for (const auto& tool : tools) {
    if (auto function = openai::tools::read_function_tool(tool)) {
      out.tools.push_back(std::move(*function));
    }
  }
  // A second pass over the same list, so function tools and hosted tools each keep their order
  // from the body. An entry that neither reader takes, such as {"type":"mystery"} or 7, is left
  // out of both lists.
  for (const auto& tool : tools) {
    if (auto hosted = openai::tools::read_hosted_tool(tool)) {
      out.hosted_tools.push_back(std::move(*hosted));
    }
  }
  if (tool_choice != nullptr) {
    const Json& choice = *tool_choice;
    const Json* type = choice.is_object() ? json::find_member(choice, "type") : nullptr;
    // A hosted tool is recognised by the choice's "type" alone: {"type":"web_search_preview"}
    // becomes the hosted web search choice. Everything else, plain strings and {"type":"function"}
    // included, goes to convert_tool_choice, which may give no choice at all.
    std::optional<HostedToolKind> kind;
    if (type != nullptr && type->is_string()) {
      kind = hosted_tool_kind_from_type(type->get_ref<const std::string&>());
    }
    out.tool_choice =
        kind ? ToolChoice::hosted_tool(*kind) : neutral::tools::convert_tool_choice(&choice);
  }
}

// Consumes `source`. Only the effort and the members in `extra` are carried over; what the record
// reads into another field does not reach the neutral request.
void read_reasoning(OpenAiReasoning&& source, BridgeRequest& out) {
  ReasoningSettings reasoning;
  reasoning.effort = std::move(source.effort);
  for (auto& [key, value] : source.extra) reasoning.extensions.emplace(key, std::move(value));
  out.reasoning = std::move(reasoning);
}

// A text input: one user message.
void add_text_input(std::string text, BridgeRequest& out) {
  // The role is not set here, so this relies on a new MessageItem having the user role.
  MessageItem message;
  message.content.emplace_back(TextBlock{std::move(text)});
  out.messages.emplace_back(std::move(message));
}

// One input item read straight from the body into `out`, as decode_input_item gives it for the
// item's record, when it is a message, a function call or the output of one as text; false, with
// `out` unchanged, for any other item and for a key the record reads otherwise or refuses.
bool decode_plain_item(wire::plain::Ctx& ctx, const Json& value, BridgeRequest& out) {
  if (!value.is_object()) return false;
  // These point into `value` and are gathered before anything is built, because "type" may come
  // after the members it governs. `out` is not touched until the loop is done, which keeps the
  // promise that a false return leaves it unchanged.
  const std::string* id = nullptr;
  const std::string* type = nullptr;
  const std::string* role = nullptr;
  const std::string* call_id = nullptr;
  const std::string* name = nullptr;
  const Json* content = nullptr;
  const Json* arguments = nullptr;
  const Json* output = nullptr;
  for (const auto& [member_key, member] : value.get_ref<const Json::object_t&>()) {
    const std::string_view key = member_key;
    // Picks the pointer that a text member fills. Null means the key is not one of these; a key
    // that is not handled further down either, such as "status", is skipped, because none of the
    // items built here uses it.
    const std::string** text = key == "id"        ? &id
                               : key == "type"    ? &type
                               : key == "role"    ? &role
                               : key == "call_id" ? &call_id
                               : key == "name"    ? &name
                                                  : nullptr;
    if (text != nullptr) {
      if (!wire::plain::string_or_null(member, *text)) return false;
    } else if (key == "content") {
      // An explicit null counts as absent here, and likewise for the arguments and the output.
      content = member.is_null() ? nullptr : &member;
    } else if (key == "arguments") {
      arguments = member.is_null() ? nullptr : &member;
    } else if (key == "output") {
      output = member.is_null() ? nullptr : &member;
    }
  }
  if (is_message(type, role)) {
    // The content is read with the shared `ctx`, whose `unsure` flag decode_plain checks at its
    // end, so a message added here can still be thrown away with the whole request.
    MessageItem message =
        message_item(*role, content ? openai::content::content_blocks(ctx, *content)
                                    : std::vector<ContentBlock>());
    if (id) message.id = *id;
    out.messages.emplace_back(std::move(message));
    return true;
  }
  // An item with neither role nor type is left to the record path.
  if (type == nullptr) return false;
  const std::string_view kind = *type;
  if (kind == "function_call") {
    out.messages.emplace_back(call_item(call_id_of(call_id, id), name, arguments));
    return true;
  }
  // A list or other structured output is left to decode_input_item, which decides between content
  // parts and unknown blocks. A null or absent output is taken here and gives a result with no
  // content.
  if (kind == "function_call_output" && (output == nullptr || output->is_string())) {
    ToolResultItem result;
    result.tool_call_id = call_id_of(call_id, id);
    if (output) result.content.emplace_back(TextBlock{output->get<std::string>()});
    out.messages.emplace_back(std::move(result));
    return true;
  }
  return false;
}

// The body read straight into `out`, without the request record: each member as the record's
// field reads it, the members of no field skipped (the decoder does not use them), each input
// item straight where decode_plain_item reads it and through its record otherwise. False when a
// member is in a form the record reads otherwise or refuses, or when the input is neither text
// nor a list; the caller then reads the record.
bool decode_plain(const Json& body, BridgeRequest& out) {
  if (!body.is_object()) return false;
  wire::plain::Ctx ctx;
  // Held as pointers into the body and converted only after the loop, so a member that is refused
  // costs no conversion of the input list.
  const Json* input = nullptr;
  const Json* instructions = nullptr;
  const Json* tool_choice = nullptr;
  for (const auto& [member_key, value] : body.get_ref<const Json::object_t&>()) {
    const std::string_view key = member_key;
    bool ok = true;
    if (key == "input") {
      // A null input is accepted and gives no messages. An object or a number is refused here and
      // becomes a single RawItem on the record path.
      ok = value.is_null() || value.is_string() || value.is_array();
      input = &value;
    } else if (key == "instructions") {
      instructions = &value;
    } else if (key == "max_output_tokens") {
      ok = wire::plain::read(ctx, value, out.max_output_tokens);
    } else if (key == "reasoning") {
      std::optional<OpenAiReasoning> reasoning;
      ok = wire::plain::read(ctx, value, reasoning);
      if (ok && reasoning) read_reasoning(std::move(*reasoning), out);
    } else {
      // Also sets `tool_choice` for read_tools below, so read_tools must wait until the loop has
      // seen each member.
      ok = neutral::request_members::read_common(ctx, key, value, tool_choice, out);
    }
    // `out` may be partly filled at this point and at the later false returns, so the caller must
    // not use it after a false result.
    if (!ok) return false;
  }
  if (instructions != nullptr) out.system = openai::content::content_blocks(ctx, *instructions);
  read_tools(body, tool_choice, out);
  if (input != nullptr && input->is_string()) {
    add_text_input(input->get<std::string>(), out);
  } else if (input != nullptr && input->is_array()) {
    const auto& items = input->get_ref<const Json::array_t&>();
    out.messages.reserve(items.size());
    for (const Json& value : items) {
      if (decode_plain_item(ctx, value, out)) continue;
      ResponsesItem item;
      // An item that the record refuses ends the whole plain read, even when earlier items are
      // already in `out`. For [{"role":"user"},"x"] the first item is read, "x" is not, and the
      // record path then keeps the entire list as one RawItem.
      if (!wire::plain::read(ctx, value, item)) return false;
      out.messages.push_back(decode_input_item(std::move(item)));
    }
  }
  // The last gate: the readers above may return normally and still flag `ctx` as unsure, and then
  // the finished request is given up for the record path.
  return !ctx.unsure;
}

}  // namespace

std::expected<BridgeRequest, BridgeError> decode_request_by_record(Json body) {
  // Tool schemas are read once, straight from the body, rather than copied into the record.
  auto read = wire::read_without_list(
      body, "tools", [](const Json& b) { return ResponsesRequest::deserialize(b); });
  if (!read) return std::unexpected(BridgeError(BridgeError::Kind::InvalidRequest, read.error()));
  ResponsesRequest& source = *read;
  BridgeRequest out;
  out.raw_body = std::move(body);
  out.source_api_type = ApiType::OpenAiResponses;
  out.model = std::move(source.model);
  out.system = openai::content::to_blocks(source.instructions);
  // `body` was moved into raw_body above, so the tools must be read from there.
  read_tools(*out.raw_body, source.tool_choice ? &*source.tool_choice : nullptr, out);
  out.stream = source.stream.value_or(false);
  out.temperature = source.temperature;
  out.top_p = source.top_p;
  out.max_output_tokens = source.max_output_tokens;
  if (source.reasoning) read_reasoning(std::move(*source.reasoning), out);
  if (source.input) {
    auto& input = *source.input;
    if (auto* text = std::get_if<std::string>(&input)) {
      add_text_input(std::move(*text), out);
    } else if (auto* items = std::get_if<std::vector<ResponsesItem>>(&input)) {
      out.messages.reserve(items->size());
      // One message for each item, in the input's order.
      for (auto& item : *items) out.messages.push_back(decode_input_item(std::move(item)));
    } else if (auto* other = std::get_if<Json>(&input)) {
      // An input that reads neither as text nor as a list of items is held whole as one raw
      // element instead of failing the request.
      out.messages.emplace_back(RawItem{std::move(*other)});
    }
  }
  return out;
}

std::expected<BridgeRequest, BridgeError> decode_request(Json body) {
  BridgeRequest out;
  // decode_plain takes the body by const reference, so it is still intact for the second way. That
  // way builds its own request, and this partly filled `out` is discarded.
  if (!decode_plain(body, out)) return decode_request_by_record(std::move(body));
  // decode_plain sets neither of these two members. The body is moved last, once the items have
  // been read out of it.
  out.source_api_type = ApiType::OpenAiResponses;
  out.raw_body = std::move(body);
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
    // An unknown role in an answer falls back to the assistant, where an input message falls back
    // to the user.
    start.role = parse_role(*item.role).value_or(Role::Assistant);
    // The concatenation belongs to the last branch only; an id the item brings is used as it is.
    // Without one, output 2 of response "resp_9" becomes "resp_9:2", or "response:2" when the
    // response id is missing too.
    start.id =
        item.id ? *item.id : response_id.value_or("response") + ":" + std::to_string(output_index);
    events.emplace_back(std::move(start));
    // Each block gets its position in the message, and index_of turns that into the neutral index
    // for the block's events.
    std::uint64_t position = 0;
    for (auto& block : openai::content::to_blocks(item.content)) {
      neutral::stream::push_block_events(events, index_of(position++), std::move(block));
    }
    // Only a message is finished here; reasoning, function calls and raw items add no Finish of
    // their own.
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
    // An id alone does not open a block: without text and encrypted content the item gives no
    // events.
    if (block.text || block.encrypted) {
      neutral::stream::push_block_events(events, index_of(0), std::move(block));
    }
    return;
  }
  if (type == "function_call") {
    // The arguments go out whole in one delta, as text: the object {"a": 1} becomes {"a":1}
    // without the space, and missing arguments become the empty string.
    std::string arguments;
    if (item.arguments) arguments = neutral::stream::arguments_text(*item.arguments);
    events.emplace_back(ToolCallDelta{item.name, call_id_of(item), std::move(arguments)});
    return;
  }
  events.emplace_back(Raw{item.serialize(), {}});
}

}  // namespace

void decode_output_item(std::vector<BridgeStreamEvent>& events,
                        const std::optional<std::string>& response_id, std::uint64_t output_index,
                        const ResponsesItem& item) {
  // Without a StreamState, a message numbers its blocks from 0 whatever its output index, while a
  // reasoning block takes the output index: reasoning at output 3 is block 3. Indexes can
  // therefore repeat between items; the overload with a state avoids that.
  const bool message = is_message(item);
  output_item_events(events, response_id, output_index, item,
                     [&](std::uint64_t position) { return message ? position : output_index; });
}

void decode_output_item(std::vector<BridgeStreamEvent>& events,
                        const std::optional<std::string>& response_id, std::uint64_t output_index,
                        const ResponsesItem& item, StreamState& state) {
  // The state remembers each pair of output and position, so decoding the same item again gives
  // its blocks the same indexes, as does any other caller of state_index_for with that pair.
  output_item_events(events, response_id, output_index, item, [&](std::uint64_t position) {
    return stream::state_index_for(state, output_index, position);
  });
}

std::optional<Usage> neutral_usage(const std::optional<OpenAiUsage>& usage) {
  if (!usage) return std::nullopt;
  Usage out;
  out.input_tokens = usage->input_tokens ? usage->input_tokens : usage->prompt_tokens;
  out.output_tokens = usage->output_tokens ? usage->output_tokens : usage->completion_tokens;
  // Copied as reported, not summed from the two counts above.
  out.total_tokens = usage->total_tokens;
  return out;
}

FinishReason incomplete_finish_reason(const ResponsesResponse& response) {
  auto details = response.extra.find("incomplete_details");
  if (details != response.extra.end()) {
    // A missing reason, or one other than "content_filter", falls through to Length, as do missing
    // details.
    auto reason = wire::string_member(details->second, "reason");
    if (reason == "content_filter") return FinishReason::ContentFilter;
  }
  return FinishReason::Length;
}

std::string error_message(const Json& error, std::string_view fallback) {
  if (auto message = wire::string_member(error, "message")) return std::move(*message);
  return std::string(fallback);
}

ReasoningBlock reasoning_identity(const ResponsesItem& item) {
  ReasoningBlock out;
  // The order of the tests matters: the string reference may be taken only once the member is
  // known to exist and to be a string. An empty string is treated as absent, so a set `encrypted`
  // means there is something to hand back.
  if (auto it = item.extra.find("encrypted_content");
      it != item.extra.end() && it->second.is_string() &&
      !it->second.get_ref<const std::string&>().empty()) {
    out.encrypted = it->second.get<std::string>();
  }
  if (item.id && !item.id->empty()) out.extensions.emplace("id", *item.id);
  return out;
}

std::string_view function_call_type() {
  return "function_call";
}

namespace stream {

void close_content(std::vector<BridgeStreamEvent>& events, StreamState& state, std::uint64_t index,
                   std::optional<ContentBlock> block) {
  // The mark is keyed by the neutral content index, not the output index. The first caller's block
  // wins: a later close of the same index is ignored together with the block it brings.
  if (!state.mark_once(neutral::stream::Key("content_done:").number(index))) return;
  events.emplace_back(ContentBlockStop{index, std::move(block)});
}

void close_message(std::vector<BridgeStreamEvent>& events, StreamState& state,
                   std::uint64_t output_index) {
  // Keyed by output index under its own prefix, so closing output 1 does not mark content 1 as
  // closed.
  if (!state.mark_once(neutral::stream::Key("message_done:").number(output_index))) return;
  events.emplace_back(Finish{});
}

namespace {

// The index already given to this pair, or the next free one. The first pair seen gets 0; asking
// for (0,0), (1,0), (0,0) and (0,1) in turn gives 0, 1, 0 and 2, and leaves the counter at 3.
std::uint64_t indexed_part(StreamState& state, std::string_view prefix, std::uint64_t output_index,
                           std::uint64_t part) {
  neutral::stream::Key key(prefix);
  // The colon keeps pairs apart that would otherwise run together: output 1 with part 12 is
  // "1:12", output 11 with part 2 is "11:2".
  key.number(output_index).text(":").number(part);
  if (auto known = state.index(key)) return *known;
  // One counter serves every prefix, which is what keeps summary parts and content parts of an
  // answer from sharing an index.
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

std::uint64_t summary_state_index_for(StreamState& state, std::uint64_t output_index,
                                      std::uint64_t summary_index) {
  // The separate prefix makes summary part 0 and content part 0 of the same output two different
  // keys, and so two indexes.
  return indexed_part(state, "responses_summary_index:", output_index, summary_index);
}

void record_function_call_item(StreamState& state, std::uint64_t output_index,
                               const ResponsesItem& item) {
  // An item without a type differs from the constant too, so it is not recorded even when it has
  // an id.
  if (item.type != function_call_type()) return;
  using neutral::stream::Key;
  // The key that ties the entries below together: the item's own id, or one made from the output
  // index, such as "function_call_item_5".
  std::string item_key = item.id ? *item.id : Key("function_call_item_", output_index).str();
  if (item.call_id || item.id)
    state.insert(Key("response_tool_call_id:", item_key), call_id_of(item));
  // An empty name is not stored, so a lookup finds no name rather than a blank one.
  if (item.name && !item.name->empty())
    state.insert(Key("response_tool_name:", item_key), *item.name);
  // Must stay last: it moves `item_key` away, and the entries above are keyed by it.
  state.insert(Key("response_tool_item_for_output:", output_index), std::move(item_key));
}

}  // namespace stream

}  // namespace qb::api_bridge::openai_responses
