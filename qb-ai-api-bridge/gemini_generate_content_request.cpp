#include "qb-ai-api-bridge/gemini_generate_content_request.h"

#include <map>
#include <string>
#include <utility>

#include "qb-ai-api-bridge/gemini_generate_content.h"

namespace qb::api_bridge::gemini_generate_content {

namespace {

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
  out["role"] = role;
  out["parts"] = std::move(parts);
  return out;
}

Json one_part(Json part) {
  Json parts = Json::array();
  parts.push_back(std::move(part));
  return parts;
}

// Gemini takes the calls of one model turn as parts of one "model" entry and their results as
// parts of the one "user" entry that follows; a call in an entry of its own after another model
// entry is refused ("function call turn comes immediately after a user turn or after a function
// response turn"). So a call joins the model entry before it, and a result the result entry
// before it.
enum class Last : std::uint8_t { Other, Model, Results };

Json contents(const std::vector<BridgeMessage>& messages) {
  Json out = Json::array();
  // The function names of the calls seen so far, by call id: a result names its function.
  std::map<std::string, std::string, std::less<>> call_names;
  Last last = Last::Other;
  for (const auto& message : messages) {
    if (const auto* item = std::get_if<MessageItem>(&message)) {
      std::string_view role = gemini_role(item->role);
      out.push_back(entry(role, content::blocks_to_parts(item->content)));
      last = role == "model" ? Last::Model : Last::Other;
    } else if (const auto* call = std::get_if<ToolCallItem>(&message)) {
      call_names.insert_or_assign(call->id, call->name);
      Json part =
          content::function_call_part(call->id, call->name, call->arguments,
                                      content::extension_thought_signature(&call->extensions));
      if (last == Last::Model) {
        out.back()["parts"].push_back(std::move(part));
      } else {
        out.push_back(entry("model", one_part(std::move(part))));
      }
      last = Last::Model;
    } else if (const auto* result = std::get_if<ToolResultItem>(&message)) {
      std::optional<std::string_view> name;
      if (auto it = call_names.find(result->tool_call_id); it != call_names.end()) {
        name = it->second;
      }
      // The response carries the result's text; its images and files follow it as parts of
      // their own in the same turn, the one place Gemini takes them.
      Json parts = one_part(content::function_response_part(result->tool_call_id, name,
                                                            result->content, result->is_error));
      for (const auto& block : result->content) {
        if (std::holds_alternative<ImageBlock>(block) || std::holds_alternative<FileBlock>(block)) {
          parts.push_back(content::block_to_part(block));
        }
      }
      if (last == Last::Results) {
        for (auto& part : parts) out.back()["parts"].push_back(std::move(part));
      } else {
        out.push_back(entry("user", std::move(parts)));
      }
      last = Last::Results;
    } else if (const auto* raw = std::get_if<RawItem>(&message)) {
      out.push_back(raw->value);
      last = Last::Other;
    }
  }
  return out;
}

}  // namespace

namespace request {

namespace {

// The body with `tools` (the request's tools written) as its "tools".
Json encode_body(const BridgeRequest& request, Json tools) {
  Json body = json::object_with_room(7);
  body[std::string(kModelKey)] = request.model.value_or("");
  body[std::string(kStreamKey)] = request.stream;
  if (!request.system.empty()) {
    Json instruction = Json::object();
    instruction["parts"] = content::blocks_to_parts(request.system);
    body["systemInstruction"] = std::move(instruction);
  }
  body["contents"] = contents(request.messages);
  if (!request.tools.empty()) body["tools"] = std::move(tools);
  if (request.tool_choice) body["toolConfig"] = tools::tool_config(*request.tool_choice);
  Json generation = mapping::generation_config(request);
  if (!generation.empty()) body["generationConfig"] = std::move(generation);
  return body;
}

}  // namespace

Json encode_request(const BridgeRequest& request) {
  return encode_body(request,
                     request.tools.empty() ? Json() : tools::function_declarations(request.tools));
}

Json encode_request(BridgeRequest&& request) {
  Json tools =
      request.tools.empty() ? Json() : tools::function_declarations(std::move(request.tools));
  return encode_body(request, std::move(tools));
}

}  // namespace request

namespace tools {

Json function_declaration(const BridgeTool& tool) {
  return function_declaration(tool, tool.parameters);
}

Json function_declaration(const BridgeTool& tool, std::optional<Json> parameters) {
  Json out = json::object_with_room(3);
  out["name"] = tool.name;
  if (tool.description) out["description"] = *tool.description;
  out["parameters"] = parameters_schema(std::move(parameters));
  return out;
}

namespace {

Json write_declaration(const BridgeTool& tool, std::optional<Json> parameters) {
  return function_declaration(tool, std::move(parameters));
}

// [{"functionDeclarations": `declarations`}].
Json declarations_entry(Json declarations) {
  Json entry = Json::object();
  entry["functionDeclarations"] = std::move(declarations);
  Json out = Json::array();
  out.push_back(std::move(entry));
  return out;
}

}  // namespace

Json function_declarations(const std::vector<BridgeTool>& tools) {
  return declarations_entry(api_bridge::tools::tool_list(tools, write_declaration));
}

Json function_declarations(std::vector<BridgeTool>&& tools) {
  return declarations_entry(api_bridge::tools::tool_list(tools, write_declaration));
}

Json tool_config(const ToolChoice& choice) {
  Json config = json::object_with_room(2);
  switch (choice.mode) {
    case ToolChoice::Mode::None:
      config["mode"] = "NONE";
      break;
    case ToolChoice::Mode::Required:
      config["mode"] = "ANY";
      break;
    case ToolChoice::Mode::Function:
      config["mode"] = "ANY";
      config["allowedFunctionNames"] = Json::array({choice.name});
      break;
    case ToolChoice::Mode::Auto:
    case ToolChoice::Mode::Hosted:
      config["mode"] = "AUTO";
      break;
  }
  Json out = Json::object();
  out["functionCallingConfig"] = std::move(config);
  return out;
}

}  // namespace tools

namespace mapping {

Json generation_config(const BridgeRequest& request) {
  Json out = json::object_with_room(3);
  if (request.temperature) out["temperature"] = *request.temperature;
  if (request.top_p) out["topP"] = *request.top_p;
  if (request.max_output_tokens) out["maxOutputTokens"] = *request.max_output_tokens;
  return out;
}

}  // namespace mapping

}  // namespace qb::api_bridge::gemini_generate_content
