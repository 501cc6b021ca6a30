#include "qb-ai-api-bridge/gemini_generate_content/request.h"

#include <string>
#include <utility>
#include <vector>

#include "qb-ai-api-bridge/gemini_generate_content/parts.h"
#include "qb-ai-api-bridge/gemini_generate_content/tools.h"

namespace qb::api_bridge::gemini_generate_content {

namespace {

using json::Json;
using neutral::BridgeRequest;
using neutral::BridgeTool;
using neutral::FileBlock;
using neutral::ImageBlock;
using neutral::MessageItem;
using neutral::RawItem;
using neutral::Role;
using neutral::take;
using neutral::ToolCallItem;
using neutral::ToolChoice;
using neutral::ToolResultItem;

std::string_view gemini_role(Role role) {
  switch (role) {
    case Role::Assistant:
      return "model";
    case Role::Tool:
      return "function";
    case Role::Developer:
    case Role::System:
    case Role::User:
      break;
  }
  return "user";
}

Json entry(std::string_view role, Json parts) {
  Json out = json::object_with_room(2);
  json::append_member(out, "role", role);
  json::append_member(out, "parts", std::move(parts));
  return out;
}

Json one_part(Json part) {
  Json parts(Json::value_t::array);
  parts.get_ref<Json::array_t&>().reserve(1);
  parts.push_back(std::move(part));
  return parts;
}

// The "parts" of the last entry, its last member.
Json& last_parts(Json& contents) {
  return contents.back().back();
}

// Gemini takes the calls of one model turn as parts of one "model" entry and their results as
// parts of the one "user" entry that follows; a call in an entry of its own after another model
// entry is refused ("function call turn comes immediately after a user turn or after a function
// response turn"). So a call joins the model entry before it, and a result the result entry
// before it.
enum class Last : std::uint8_t { Other, Model, Results };

template <class Messages>
Json contents(Messages& messages) {
  Json out(Json::value_t::array);
  out.get_ref<Json::array_t&>().reserve(messages.size());
  // The call ids and function names of the calls seen so far: a result names the function of
  // the latest call with its id.
  std::vector<std::pair<std::string, std::string>> call_names;
  Last last = Last::Other;
  for (auto& message : messages) {
    if (auto* item = std::get_if<MessageItem>(&message)) {
      std::string_view role = gemini_role(item->role);
      out.push_back(entry(role, content::blocks_to_parts(take(item->content))));
      last = role == "model" ? Last::Model : Last::Other;
    } else if (auto* call = std::get_if<ToolCallItem>(&message)) {
      call_names.emplace_back(call->id, call->name);
      Json part =
          content::function_call_part(take(call->id), take(call->name), take(call->arguments),
                                      content::extension_thought_signature(&call->extensions));
      if (last == Last::Model) {
        last_parts(out).push_back(std::move(part));
      } else {
        out.push_back(entry("model", one_part(std::move(part))));
      }
      last = Last::Model;
    } else if (auto* result = std::get_if<ToolResultItem>(&message)) {
      std::optional<std::string_view> name;
      for (auto it = call_names.rbegin(); it != call_names.rend() && !name; ++it) {
        if (it->first == result->tool_call_id) name = it->second;
      }
      // The response carries the result's text; its images and files follow it as parts of
      // their own in the same turn, the one place Gemini takes them.
      Json part = content::function_response_part(take(*result), name);
      if (last != Last::Results) out.push_back(entry("user", Json(Json::value_t::array)));
      Json& parts = last_parts(out);
      parts.push_back(std::move(part));
      for (auto& block : result->content) {
        if (std::holds_alternative<ImageBlock>(block) || std::holds_alternative<FileBlock>(block)) {
          parts.push_back(content::block_to_part(take(block)));
        }
      }
      last = Last::Results;
    } else if (auto* raw = std::get_if<RawItem>(&message)) {
      out.push_back(take(raw->value));
      last = Last::Other;
    }
  }
  return out;
}

}  // namespace

namespace request {

namespace {

template <class Request>
Json encode_body(Request& request) {
  Json body = json::object_with_room(7);
  json::append_member(body, kModelKey, request.model ? take(*request.model) : std::string());
  json::append_member(body, kStreamKey, request.stream);
  if (!request.system.empty()) {
    Json instruction = json::object_with_room(1);
    json::append_member(instruction, "parts", content::blocks_to_parts(take(request.system)));
    json::append_member(body, "systemInstruction", std::move(instruction));
  }
  json::append_member(body, "contents", contents(request.messages));
  if (!request.tools.empty()) {
    json::append_member(body, "tools", tools::function_declarations(take(request.tools)));
  }
  if (request.tool_choice) {
    json::append_member(body, "toolConfig", tools::tool_config(*request.tool_choice));
  }
  Json generation = mapping::generation_config(request);
  if (!generation.empty()) json::append_member(body, "generationConfig", std::move(generation));
  return body;
}

}  // namespace

Json encode_request(const BridgeRequest& request) {
  return encode_body(request);
}

Json encode_request(BridgeRequest&& request) {
  return encode_body(request);
}

}  // namespace request

namespace tools {

namespace {

template <class Tool>
Json declaration_of(Tool& tool) {
  Json out = json::object_with_room(tool.description ? 3 : 2);
  json::append_member(out, "name", take(tool.name));
  if (tool.description) json::append_member(out, "description", take(*tool.description));
  json::append_member(out, "parameters", parameters_schema(take(tool.parameters)));
  return out;
}

}  // namespace

Json function_declaration(const BridgeTool& tool) {
  return declaration_of(tool);
}

Json function_declaration(BridgeTool&& tool) {
  return declaration_of(tool);
}

namespace {

constexpr auto write_declaration = [](auto&& tool) {
  return function_declaration(std::forward<decltype(tool)>(tool));
};

// [{"functionDeclarations": `declarations`}].
Json declarations_entry(Json declarations) {
  Json entry = json::object_with_room(1);
  json::append_member(entry, "functionDeclarations", std::move(declarations));
  return one_part(std::move(entry));
}

}  // namespace

Json function_declarations(const std::vector<BridgeTool>& tools) {
  return declarations_entry(neutral::tools::tool_list(tools, write_declaration));
}

Json function_declarations(std::vector<BridgeTool>&& tools) {
  return declarations_entry(neutral::tools::tool_list(tools, write_declaration));
}

Json tool_config(const ToolChoice& choice) {
  Json config = json::object_with_room(2);
  switch (choice.mode) {
    case ToolChoice::Mode::None:
      json::append_member(config, "mode", "NONE");
      break;
    case ToolChoice::Mode::Required:
      json::append_member(config, "mode", "ANY");
      break;
    case ToolChoice::Mode::Function:
      json::append_member(config, "mode", "ANY");
      json::append_member(config, "allowedFunctionNames", Json::array({choice.name}));
      break;
    case ToolChoice::Mode::Auto:
    case ToolChoice::Mode::Hosted:
      json::append_member(config, "mode", "AUTO");
      break;
  }
  Json out = json::object_with_room(1);
  json::append_member(out, "functionCallingConfig", std::move(config));
  return out;
}

}  // namespace tools

namespace mapping {

Json generation_config(const BridgeRequest& request) {
  Json out = json::object_with_room(3);
  if (request.temperature) json::append_member(out, "temperature", *request.temperature);
  if (request.top_p) json::append_member(out, "topP", *request.top_p);
  if (request.max_output_tokens) {
    json::append_member(out, "maxOutputTokens", *request.max_output_tokens);
  }
  return out;
}

}  // namespace mapping

}  // namespace qb::api_bridge::gemini_generate_content
