/*
 * Builds the JSON body of a Responses request from a neutral request. Both encode_request
 * overloads run encode_body, which appends the top-level keys in a fixed order and sends each
 * message through input_item, where a visitor picks the writer for the element's kind. A writer
 * may answer with no item, and the loop then skips that element while the others keep their order.
 * The writers are templates so that one body serves const and mutable input: const elements stay
 * as they were, while the texts of a request passed as an rvalue may be taken out of it.
 */
#include "qb-ai-api-bridge/openai_responses/request_encode.h"

#include <cmath>
#include <string_view>
#include <utility>
#include <variant>

#include "core/text/unicode.h"
#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/openai/content.h"
#include "qb-ai-api-bridge/openai/content_blocks.h"
#include "qb-ai-api-bridge/openai/tools.h"

namespace qb::api_bridge::openai_responses::request {

namespace {

using json::Json;
using neutral::BridgeError;
using neutral::BridgeMessage;
using neutral::BridgeRequest;
using neutral::BridgeTool;
using neutral::ContentBlock;
using neutral::MessageItem;
using neutral::ReasoningBlock;
using neutral::ReasoningItem;
using neutral::Role;
using neutral::take;
using neutral::TextBlock;
using neutral::ToolCallItem;
using neutral::ToolChoice;
using neutral::ToolResultItem;
using neutral::UnknownBlock;
using openai::OpenAiContentPart;

// A number as JSON; one that is not finite is null.
Json number(double value) {
  // JSON has no form for NaN or infinity. The key is still written, so a NaN temperature gives
  // "temperature":null and not a missing key.
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// Reasoning of another API kind: the Responses API takes reasoning only as its own items.
bool is_foreign_reasoning(const ContentBlock& block) {
  return std::holds_alternative<ReasoningBlock>(block);
}

// Starts as an array because a default Json is null: get_ref would throw on it, and an empty list
// has to come out as [].
Json parts_json(const std::vector<OpenAiContentPart>& parts) {
  Json out(Json::value_t::array);
  out.get_ref<Json::array_t&>().reserve(parts.size());
  for (const auto& part : parts) out.push_back(part.serialize());
  return out;
}

// A message item, or none when every block of its content is foreign reasoning.
template <class Message>
std::optional<Json> message_item(Message& message) {
  Json item = json::object_with_room(message.id ? 4 : 3);
  json::append_member(item, "type", "message");
  json::append_member(item, "role", role_text(message.role));
  if (message.id) json::append_member(item, "id", take(*message.id));
  // A message that had no content from the start is kept without a "content" key, such as
  // {"type":"message","role":"developer"}. This has to come before the loop, or the check for
  // empty parts below would drop it.
  if (message.content.empty()) return item;
  const bool assistant = message.role == Role::Assistant;
  Json parts(Json::value_t::array);
  parts.get_ref<Json::array_t&>().reserve(message.content.size());
  for (auto& block : message.content) {
    if (is_foreign_reasoning(block)) continue;
    if (auto* text = std::get_if<TextBlock>(&block)) {
      // The part a text block becomes, written without the part record in between.
      Json part = json::object_with_room(2);
      // The part type follows the author of the text: an assistant turn sent back is output, and
      // the text of every other role is input.
      json::append_member(part, "type", assistant ? "output_text" : "input_text");
      json::append_member(part, "text", take(text->text));
      parts.push_back(std::move(part));
    } else if (assistant) {
      parts.push_back(openai::content::block_to_output_part(block).serialize());
    } else {
      parts.push_back(
          openai::content::block_to_part(block, openai::content::PartStyle::Responses).serialize());
    }
  }
  // Each block that is not reasoning adds exactly one part, so no parts here means the content was
  // reasoning throughout. Thinking plus "answer" still gives a message with one part.
  if (parts.empty()) return std::nullopt;
  json::append_member(item, "content", std::move(parts));
  return item;
}

// The call's id goes out as "call_id". Arguments are sent as text and not as nested JSON: {"q":1}
// becomes the string "{\"q\":1}", and null becomes an empty string.
template <class Call>
Json tool_call_item(Call& call) {
  Json item = json::object_with_room(4);
  json::append_member(item, "type", "function_call");
  json::append_member(item, "call_id", take(call.id));
  json::append_member(item, "name", take(call.name));
  json::append_member(item, "arguments", neutral::stream::arguments_text(call.arguments));
  return item;
}

// One text block is the output string; any other content goes as input parts.
template <class Result>
Json tool_result_item(Result& result) {
  Json item = json::object_with_room(3);
  json::append_member(item, "type", "function_call_output");
  json::append_member(item, "call_id", take(result.tool_call_id));
  // One text "ok" gives "output":"ok", two texts give an array of two input_text parts, and no
  // content at all gives [].
  if (auto* only_text = lone_text(result.content)) {
    json::append_member(item, "output", take(only_text->text));
  } else {
    json::append_member(item, "output",
                        parts_json(openai::content::blocks_to_parts(
                            result.content, openai::content::PartStyle::Responses)));
  }
  return item;
}

// The API's own reasoning item; one without an id came from elsewhere and is left out.
template <class Reasoning>
std::optional<Json> reasoning_item(Reasoning& reasoning) {
  if (!reasoning.id) return std::nullopt;
  // Type, id and summary are written every time; text and encrypted reasoning add one member each,
  // so the room is 3 to 5.
  Json item = json::object_with_room(3 + (reasoning.text ? 1 : 0) + (reasoning.encrypted ? 1 : 0));
  json::append_member(item, "type", "reasoning");
  json::append_member(item, "id", take(*reasoning.id));
  // The summary is written even though it is empty; the reasoning text goes under "content"
  // instead.
  json::append_member(item, "summary", Json::array());
  if (reasoning.text) {
    Json text = json::object_with_room(2);
    json::append_member(text, "type", "reasoning_text");
    json::append_member(text, "text", take(*reasoning.text));
    Json content(Json::value_t::array);
    content.push_back(std::move(text));
    json::append_member(item, "content", std::move(content));
  }
  if (reasoning.encrypted) {
    json::append_member(item, "encrypted_content", take(*reasoning.encrypted));
  }
  return item;
}

// One "input" item; none for an element the API cannot take.
template <class Item>
std::optional<Json> input_item(Item& message) {
  return std::visit(
      [](auto& element) -> std::optional<Json> {
        using E = std::remove_cvref_t<decltype(element)>;
        // The const is stripped from E, so the same comparisons match whether the variant is const
        // or mutable.
        if constexpr (std::is_same_v<E, MessageItem>) {
          return message_item(element);
        } else if constexpr (std::is_same_v<E, ToolCallItem>) {
          return tool_call_item(element);
        } else if constexpr (std::is_same_v<E, ToolResultItem>) {
          return tool_result_item(element);
        } else if constexpr (std::is_same_v<E, ReasoningItem>) {
          return reasoning_item(element);
        } else {
          // The remaining alternatives must have a JSON member named value, which becomes the item
          // unchanged. A new alternative without one fails to compile here.
          return take(element.value);
        }
      },
      message);
}

}  // namespace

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
    // Trimming only decides whether a text is blank; the text is appended with its own spaces.
    // "A", "   " and " B " give "A\n\n B ".
    if (text == nullptr || text::trim_unicode_whitespace(*text).empty()) continue;
    // The separator goes before each kept text except the first, so skipped blocks leave no stray
    // line feeds.
    if (any) out += "\n\n";
    out += *text;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

Json encode_tool_choice(const ToolChoice& choice) {
  switch (choice.mode) {
    case ToolChoice::Mode::None:
      return "none";
    case ToolChoice::Mode::Required:
      return "required";
    case ToolChoice::Mode::Function: {
      Json out = json::object_with_room(2);
      json::append_member(out, "type", "function");
      json::append_member(out, "name", choice.name);
      return out;
    }
    case ToolChoice::Mode::Auto:
    case ToolChoice::Mode::Hosted:
      // Both modes leave the switch for the "auto" below. There is no default label, so a compiler
      // can warn when a new mode is not handled.
      break;
  }
  return "auto";
}

Json encode_tool(const BridgeTool& tool) {
  return openai::tools::write_responses_function_tool(tool);
}

Json encode_tool(BridgeTool&& tool) {
  return openai::tools::write_responses_function_tool(std::move(tool));
}

// An element that is left out is a success holding an empty optional, so callers have two layers
// to check.
std::expected<std::optional<Json>, BridgeError> encode_input_item(const BridgeMessage& message) {
  return input_item(message);
}

namespace {

// An overloaded name can't be passed as an argument. The lambda stands in for it and forwards the
// value category, so an rvalue tool reaches the overload that takes it over.
constexpr auto write_tool = [](auto&& tool) {
  return encode_tool(std::forward<decltype(tool)>(tool));
};

template <class Request>
std::expected<Json, BridgeError> encode_body(Request& request) {
  Json body = json::object_with_room(10);
  if (request.model) json::append_member(body, "model", take(*request.model));
  if (request.stream) json::append_member(body, "stream", true);
  if (request.temperature) json::append_member(body, "temperature", number(*request.temperature));
  if (request.top_p) json::append_member(body, "top_p", number(*request.top_p));
  if (request.max_output_tokens) {
    json::append_member(body, "max_output_tokens", *request.max_output_tokens);
  }
  // A missing or unrecognised effort, such as "High", leaves out the whole "reasoning" key.
  if (auto effort = openai::tools::known_effort(request.reasoning)) {
    Json reasoning = json::object_with_room(1);
    json::append_member(reasoning, "effort", *effort);
    json::append_member(body, "reasoning", std::move(reasoning));
  }
  if (auto instructions = instructions_text(request.system)) {
    json::append_member(body, "instructions", std::move(*instructions));
  }
  if (!request.tools.empty()) {
    json::append_member(body, "tools", neutral::tools::tool_list(request.tools, write_tool));
  }
  if (request.tool_choice) {
    json::append_member(body, "tool_choice", encode_tool_choice(*request.tool_choice));
  }
  // The test is on the messages, not on the items they yield: if each one is left out, "input":[]
  // is still written.
  if (!request.messages.empty()) {
    Json input(Json::value_t::array);
    input.get_ref<Json::array_t&>().reserve(request.messages.size());
    for (auto& message : request.messages) {
      if (auto item = input_item(message)) input.push_back(std::move(*item));
    }
    json::append_member(body, "input", std::move(input));
  }
  return body;
}

}  // namespace

std::expected<Json, BridgeError> encode_request(const BridgeRequest& request) {
  return encode_body(request);
}

// The named parameter is an lvalue of non-const type, so Request deduces to BridgeRequest and its
// members can be moved from. Callers must not rely on the request's contents afterwards.
std::expected<Json, BridgeError> encode_request(BridgeRequest&& request) {
  return encode_body(request);
}

}  // namespace qb::api_bridge::openai_responses::request
