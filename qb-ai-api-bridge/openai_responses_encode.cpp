/*
 * Turns a neutral bridge request into the JSON body of an OpenAI Responses API call. Both
 * encode_request overloads hand write_tool and encode_body to tools::encode_with_tools;
 * encode_body takes the tools already written, passes the messages one by one through
 * encode_input_item and adds the settings that the request holds. An item encoder may answer with
 * no item, and that message is then left out of "input", while an error from encode_input_item
 * ends the whole encoding. The functions here share no state.
 */
#include "qb-ai-api-bridge/openai_responses_encode.h"

#include <cmath>
#include <string_view>
#include <utility>
#include <variant>

#include "core/text/unicode.h"
#include "qb-ai-api-bridge/content.h"
#include "qb-ai-api-bridge/openai_content.h"
#include "qb-ai-api-bridge/openai_tools.h"
#include "qb-ai-api-bridge/stream.h"

namespace qb::api_bridge::openai_responses::request {

namespace {

// A number as JSON; one that is not finite is null.
Json number(double value) {
  // JSON has no spelling for NaN or infinity, so such a value can't go out as a number.
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// Reasoning of another API kind: the Responses API takes reasoning only as its own items.
bool is_foreign_reasoning(const ContentBlock& block) {
  return std::holds_alternative<ReasoningBlock>(block);
}

Json parts_json(const std::vector<OpenAiContentPart>& parts) {
  Json out = Json::array();
  for (const auto& part : parts) out.push_back(part.serialize());
  return out;
}

// A message item, or none when every block of its content is foreign reasoning.
std::optional<Json> message_item(const MessageItem& message) {
  Json item = json::object_with_room(4);
  item["type"] = "message";
  item["role"] = role_text(message.role);
  if (message.id) item["id"] = *message.id;
  // A message that had no content to begin with is still sent, just without a "content" member.
  // That differs from the check after the loop, where blocks existed but none of them produced a
  // part.
  if (message.content.empty()) return item;
  Json parts(Json::value_t::array);
  // The value has to be created as an array first: get_ptr returns null when the JSON value holds
  // another type, and the reserve would then go through a null pointer.
  parts.get_ptr<Json::array_t*>()->reserve(message.content.size());
  for (const auto& block : message.content) {
    if (is_foreign_reasoning(block)) continue;
    const bool assistant = message.role == Role::Assistant;
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      // The part a text block becomes, written without the part record in between.
      Json part = json::object_with_room(2);
      // The API names text by its direction: earlier model output is "output_text", and text from
      // every other role is "input_text".
      part["type"] = assistant ? "output_text" : "input_text";
      part["text"] = text->text;
      parts.push_back(std::move(part));
    } else if (assistant) {
      parts.push_back(content::block_to_output_part(block).serialize());
    } else {
      parts.push_back(
          openai_content::block_to_part(block, openai_content::PartStyle::Responses).serialize());
    }
  }
  if (parts.empty()) return std::nullopt;
  item["content"] = std::move(parts);
  return item;
}

Json tool_call_item(const ToolCallItem& call) {
  Json item = json::object_with_room(4);
  item["type"] = "function_call";
  item["call_id"] = call.id;
  item["name"] = call.name;
  item["arguments"] = api_bridge::stream::arguments_text(call.arguments);
  return item;
}

// One text block is the output string; any other content goes as input parts.
Json tool_result_item(const ToolResultItem& result) {
  Json item = json::object_with_room(3);
  item["type"] = "function_call_output";
  item["call_id"] = result.tool_call_id;
  if (const TextBlock* only_text = lone_text(result.content)) {
    item["output"] = only_text->text;
  } else {
    item["output"] = parts_json(
        openai_content::blocks_to_parts(result.content, openai_content::PartStyle::Responses));
  }
  return item;
}

// The API's own reasoning item; one without an id came from elsewhere and is left out.
std::optional<Json> reasoning_item(const ReasoningItem& reasoning) {
  if (!reasoning.id) return std::nullopt;
  Json item = json::object_with_room(5);
  item["type"] = "reasoning";
  item["id"] = *reasoning.id;
  // The API expects "summary" on a reasoning item, so an empty array is sent even though the
  // reasoning text itself goes under "content".
  item["summary"] = Json::array();
  if (reasoning.text) {
    item["content"] = Json::array({Json{{"type", "reasoning_text"}, {"text", *reasoning.text}}});
  }
  if (reasoning.encrypted) item["encrypted_content"] = *reasoning.encrypted;
  return item;
}

}  // namespace

// Collects text blocks and unknown blocks whose raw value is a string, and skips other kinds.
// Blank texts are skipped too, but the kept ones are not trimmed: "A", "  " and "B " give "A\n\nB
// ". When nothing is left the result is none, which makes encode_body omit "instructions".
std::optional<std::string> instructions_text(const std::vector<ContentBlock>& system) {
  std::string out;
  bool any = false;
  for (const auto& block : system) {
    const std::string* text = nullptr;
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      text = &t->text;
    } else if (const auto* unknown = std::get_if<UnknownBlock>(&block);
               unknown != nullptr && unknown->raw.is_string()) {
      text = &unknown->raw.get_ref<const std::string&>();
    }
    if (text == nullptr || text::trim_unicode_whitespace(*text).empty()) continue;
    if (any) out += "\n\n";
    out += *text;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// Hosted mode has no form of its own here and falls to "auto", as Auto does. A forced function
// carries its name directly beside "type", not inside a nested "function" object.
Json encode_tool_choice(const ToolChoice& choice) {
  switch (choice.mode) {
    case ToolChoice::Mode::None:
      return "none";
    case ToolChoice::Mode::Required:
      return "required";
    case ToolChoice::Mode::Function:
      return Json{{"type", "function"}, {"name", choice.name}};
    case ToolChoice::Mode::Auto:
    case ToolChoice::Mode::Hosted:
      break;
  }
  return "auto";
}

Json encode_tool(const BridgeTool& tool) {
  return openai_tools::write_responses_function_tool(tool);
}

Json encode_tool(const BridgeTool& tool, std::optional<Json> parameters) {
  return openai_tools::write_responses_function_tool(tool, std::move(parameters));
}

// There are three outcomes: an error, success with an item, and success with an empty optional,
// which tells the caller to drop the message.
std::expected<std::optional<Json>, BridgeError> encode_input_item(const BridgeMessage& message) {
  if (const auto* m = std::get_if<MessageItem>(&message)) return message_item(*m);
  if (const auto* call = std::get_if<ToolCallItem>(&message)) return tool_call_item(*call);
  if (const auto* result = std::get_if<ToolResultItem>(&message)) return tool_result_item(*result);
  if (const auto* reasoning = std::get_if<ReasoningItem>(&message)) {
    return reasoning_item(*reasoning);
  }
  // RawItem is the only alternative expected here, and its value goes out unchanged. A new
  // BridgeMessage alternative needs a branch above, or std::get throws std::bad_variant_access.
  return std::get<RawItem>(message).value;
}

namespace {

// Gives encode_with_tools one function with one signature, where the name encode_tool stands for
// two overloads.
Json write_tool(const BridgeTool& tool, std::optional<Json> parameters) {
  return encode_tool(tool, std::move(parameters));
}

// The body with `tools` (the request's tools written) as its "tools".
std::expected<Json, BridgeError> encode_body(const BridgeRequest& request, Json tools) {
  Json input = Json::array();
  for (const auto& message : request.messages) {
    auto item = encode_input_item(message);
    if (!item) return std::unexpected(std::move(item.error()));
    // The first dereference opens the expected and the second the optional inside it, so a dropped
    // message adds nothing, not even a null.
    if (*item) input.push_back(std::move(**item));
  }
  Json body = json::object_with_room(10);
  if (request.model) body["model"] = *request.model;
  if (request.stream) body["stream"] = true;
  if (request.temperature) body["temperature"] = number(*request.temperature);
  if (request.top_p) body["top_p"] = number(*request.top_p);
  if (request.max_output_tokens) body["max_output_tokens"] = *request.max_output_tokens;
  // An effort that known_effort does not list leaves "reasoning" out of the body altogether.
  if (auto effort = openai_tools::known_effort(request.reasoning)) {
    body["reasoning"] = Json{{"effort", *effort}};
  }
  if (auto instructions = instructions_text(request.system)) {
    body["instructions"] = std::move(*instructions);
  }
  if (!request.tools.empty()) body["tools"] = std::move(tools);
  if (request.tool_choice) body["tool_choice"] = encode_tool_choice(*request.tool_choice);
  // The test looks at the request, not at the encoded items: if every message was dropped, "input"
  // is still sent, as an empty array.
  if (!request.messages.empty()) body["input"] = std::move(input);
  return body;
}

}  // namespace

std::expected<Json, BridgeError> encode_request(const BridgeRequest& request) {
  return tools::encode_with_tools(request, write_tool, encode_body);
}

std::expected<Json, BridgeError> encode_request(BridgeRequest&& request) {
  return tools::encode_with_tools(request, write_tool, encode_body);
}

}  // namespace qb::api_bridge::openai_responses::request
