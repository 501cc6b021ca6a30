/*
 * Turns a Gemini body into the neutral request by looking up each top-level member on its own, so
 * one that is missing or oddly shaped leaves its field at the default and the rest is still read.
 * decode_request takes the settings and system parts first, then passes each content to
 * read_content, which splits its parts into messages, calls and results in their order, and last
 * walks the tools with the cursor of next_declaration. The lookups give const pointers into the
 * body, which is why the body itself is moved into raw_body only at the end.
 */
#include <string>
#include <utility>

#include "qb-ai-api-bridge/gemini_generate_content/parts.h"
#include "qb-ai-api-bridge/gemini_generate_content/request.h"
#include "qb-ai-api-bridge/gemini_generate_content/tools.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::gemini_generate_content {

namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeMessage;
using neutral::BridgeRequest;
using neutral::BridgeTool;
using neutral::ContentBlock;
using neutral::MessageItem;
using neutral::Role;
using neutral::TextBlock;
using neutral::ToolResultItem;

// Takes a null pointer so that the result of a lookup can be passed straight in. A string such as
// "0.5" is not converted and gives nothing.
std::optional<double> number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// The parts of a content or instruction: an array's elements, a single object as one part.
template <class Visit>
void for_each_part(const Json* parts, Visit&& visit) {
  if (parts == nullptr) return;
  if (parts->is_array()) {
    for (const Json& part : *parts) visit(part);
  } else if (parts->is_object()) {
    visit(*parts);
  }
}

// The match is exact: "MODEL", "system" or a missing role all read as the user.
Role content_role(const Json& content) {
  const Json* role = json::find_member(content, "role");
  if (role != nullptr && role->is_string()) {
    const auto& text = role->get_ref<const std::string&>();
    if (text == "model") return Role::Assistant;
    if (text == "function") return Role::Tool;
  }
  return Role::User;
}

// A response without a string id goes by its function's name, and by an empty id when it has
// neither: {"id":3} gives "".
ToolResultItem tool_result(const Json& response) {
  ToolResultItem item;
  if (auto id = wire::string_member(response, "id")) {
    item.tool_call_id = std::move(*id);
  } else {
    item.tool_call_id = wire::string_member(response, "name").value_or("");
  }
  const Json* value = json::find_member(response, "response");
  std::string text;
  // A missing response reads the same as an explicit null, so the item still has its one text
  // block.
  if (value == nullptr) {
    text = "null";
  } else if (value->is_string()) {
    // A string is taken without JSON quotes: "plain" stays plain, while {"ok":true} becomes its
    // compact JSON text.
    text = value->get<std::string>();
  } else {
    text = json::to_compact(*value);
  }
  item.content.emplace_back(TextBlock{std::move(text)});
  return item;
}

void read_content(const Json& content, std::vector<BridgeMessage>& items) {
  const Json* parts = json::find_member(content, "parts");
  if (parts == nullptr) return;
  Role role = content_role(content);
  std::vector<ContentBlock> pending;
  // Closes the message collected so far. It must run before a call or result is added, or the text
  // ahead of it would land after it; with nothing pending it adds no empty message.
  auto flush = [&] {
    if (pending.empty()) return;
    items.emplace_back(MessageItem{role, std::move(pending), {}, {}});
    // The move leaves the vector in an unspecified state, so it is cleared before it collects
    // again.
    pending.clear();
  };
  for_each_part(parts, [&](const Json& part) {
    // Presence decides, not the value: a null functionResponse still makes a result. Being tested
    // first, it also wins over a call in the same part.
    if (const Json* response = member(part, "functionResponse", "function_response")) {
      flush();
      items.emplace_back(tool_result(*response));
    } else if (const Json* call = member(part, "functionCall", "function_call")) {
      flush();
      items.emplace_back(content::tool_call_block(part, *call));
    } else {
      pending.push_back(content::part_to_block(part));
    }
  });
  // Parts after the last call or result are still pending here.
  flush();
}

}  // namespace

namespace tools {

std::optional<BridgeTool> next_declaration(const Json& tools, std::size_t& entry,
                                           std::size_t& declaration) {
  if (!tools.is_array()) return std::nullopt;
  // The declaration index returns to 0 only on the step to another entry, so a later call resumes
  // in the middle of a list.
  for (; entry < tools.size(); ++entry, declaration = 0) {
    const Json* declarations =
        member(tools[entry], "functionDeclarations", "function_declarations");
    if (declarations == nullptr || !declarations->is_array()) continue;
    while (declaration < declarations->size()) {
      // The index moves on before the return, so the next call starts after this declaration; one
      // that gives no tool is skipped.
      if (auto tool = function_declaration_from_json((*declarations)[declaration++])) return tool;
    }
  }
  return std::nullopt;
}

}  // namespace tools

namespace request {

GenerationSettings read_generation_config(const Json* config) {
  GenerationSettings out;
  if (config == nullptr || !config->is_object()) return out;
  out.temperature = number(json::find_member(*config, "temperature"));
  out.top_p = number(member(*config, "topP", "top_p"));
  if (const Json* max = member(*config, "maxOutputTokens", "max_output_tokens")) {
    out.max_output_tokens = wire::non_negative_integer(*max);
  }
  return out;
}

std::expected<BridgeRequest, BridgeError> decode_request(Json body) {
  if (!body.is_object()) {
    return std::unexpected(
        BridgeError(BridgeError::Kind::InvalidRequest, "Gemini request must be a JSON object"));
  }
  BridgeRequest req;
  req.source_api_type = ApiType::Gemini;
  if (auto model = wire::string_member(body, kModelKey)) {
    // "models/gemini-2.5-flash" becomes "gemini-2.5-flash"; a bare "models/" leaves a model that
    // is set but empty.
    req.model = model->starts_with("models/") ? model->substr(7) : std::move(*model);
  }
  const Json* stream = json::find_member(body, kStreamKey);
  // Only a JSON true switches streaming on; the string "true" does not.
  req.stream = stream != nullptr && stream->is_boolean() && stream->get<bool>();

  auto settings = read_generation_config(member(body, "generationConfig", "generation_config"));
  req.temperature = settings.temperature;
  req.top_p = settings.top_p;
  req.max_output_tokens = settings.max_output_tokens;

  if (const Json* instruction = member(body, "systemInstruction", "system_instruction")) {
    for_each_part(json::find_member(*instruction, "parts"),
                  [&](const Json& part) { req.system.push_back(content::part_to_block(part)); });
  }
  if (const Json* contents = json::find_member(body, "contents")) {
    if (contents->is_array()) {
      // A content gives at most one item per part.
      std::size_t parts = 0;
      // The sum is an upper bound, so one reserve is enough: text, call, text counts 3 and gives 3
      // items, while two adjacent texts count 2 and give one message.
      for (const Json& content : *contents) {
        const Json* list = json::find_member(content, "parts");
        if (list != nullptr) parts += list->is_array() ? list->size() : 1;
      }
      req.messages.reserve(parts);
      for (const Json& content : *contents) read_content(content, req.messages);
    } else if (contents->is_object()) {
      read_content(*contents, req.messages);
    }
  }
  if (const Json* tools = json::find_member(body, "tools")) {
    std::size_t entry = 0;
    std::size_t declaration = 0;
    while (auto tool = tools::next_declaration(*tools, entry, declaration)) {
      req.tools.push_back(std::move(*tool));
    }
  }
  req.tool_choice = tools::tool_choice_from_config(member(body, "toolConfig", "tool_config"));
  // Must stay last, since the pointers used above point into the body. The copy kept here still
  // has the internal model and stream members.
  req.raw_body = std::move(body);
  return req;
}

}  // namespace request

}  // namespace qb::api_bridge::gemini_generate_content
