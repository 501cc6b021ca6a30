/*
 * Reads tool definitions and tool choices from client JSON into neutral types and writes function
 * tools back as JSON. An entry of a known hosted type is refused by function_tool_from_json and is
 * meant for hosted_tool, so the type lookup decides which reader applies. Reading keeps a
 * function's schema as it came; the fallback for a missing or empty one is applied on writing, in
 * function_parameters. The file also composes the messages of ServiceSideError.
 */
#include "qb-ai-api-bridge/neutral/tools.h"

#include <array>
#include <utility>

#include "core/text/unicode.h"
#include "qb-ai-api-bridge/neutral/schema.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::neutral {

std::optional<HostedToolKind> hosted_tool_kind_from_type(std::string_view type) {
  // Two names share WebSearch, so the kind alone does not tell which was sent; HostedTool keeps
  // the received text in tool_type. The array size must grow with the rows.
  static constexpr std::array<std::pair<std::string_view, HostedToolKind>, 6> kTypes{{
      {"web_search", HostedToolKind::WebSearch},
      {"web_search_preview", HostedToolKind::WebSearch},
      {"x_search", HostedToolKind::XSearch},
      {"file_search", HostedToolKind::FileSearch},
      {"code_interpreter", HostedToolKind::CodeInterpreter},
      {"code_execution", HostedToolKind::CodeExecution},
  }};
  for (const auto& [name, kind] : kTypes) {
    if (name == type) return kind;
  }
  return std::nullopt;
}

ServiceSideError ServiceSideError::invalid_registration(std::string_view message) {
  return {Kind::InvalidRegistration,
          "invalid service-side capability registration: " + std::string(message)};
}

// The constructor is private, so errors are made through these functions and the wording stays
// uniform: capability "search" with detail "no query" gives "service-side capability 'search'
// rejected input: no query".
ServiceSideError ServiceSideError::rejected_input(std::string_view capability,
                                                  std::string_view detail) {
  return {Kind::RejectedInput, "service-side capability '" + std::string(capability) +
                                   "' rejected input: " + std::string(detail)};
}

ServiceSideError ServiceSideError::failed(std::string_view capability, std::string_view detail) {
  return {Kind::Failed, "service-side capability '" + std::string(capability) +
                            "' failed: " + std::string(detail)};
}

namespace tools {

std::optional<ToolChoice> convert_tool_choice(const Json* tool_choice) {
  // A null pointer stands for a request without the member, so the result of a member lookup can
  // be passed straight in.
  if (tool_choice == nullptr) return std::nullopt;
  if (tool_choice->is_string()) {
    const auto& text = tool_choice->get_ref<const std::string&>();
    if (text == "auto") return ToolChoice::automatic();
    if (text == "none") return ToolChoice::none();
    if (text == "required") return ToolChoice::required();
    return std::nullopt;
  }
  if (!tool_choice->is_object()) return std::nullopt;
  const Json* name = nullptr;
  const Json* function = json::find_member(*tool_choice, "function");
  // Both shapes are read: {"function":{"name":"f"}} and the flat {"name":"f"} choose f. Once the
  // nested object holds a "name", that one counts even if it is no string, and the outer name is
  // not tried.
  if (function != nullptr && function->is_object() && json::find_member(*function, "name")) {
    name = json::find_member(*function, "name");
  } else {
    name = json::find_member(*tool_choice, "name");
  }
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return ToolChoice::function(name->get<std::string>());
}

std::optional<BridgeTool> function_tool_from_json(const Json& tool) {
  if (!tool.is_object()) return std::nullopt;
  const Json* type = json::find_member(tool, "type");
  // The type is looked up on the entry itself, not in its "function" object. Other types, such as
  // "function", or no type at all go on to be read as a function tool.
  if (type != nullptr && type->is_string() &&
      hosted_tool_kind_from_type(type->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  const Json* function = json::find_member(tool, "function");
  // From here on the fields come from one object. With a nested "function", a "description" or
  // "strict" beside it is ignored.
  const Json& source = function != nullptr && function->is_object() ? *function : tool;
  auto name = trimmed_name(source);
  if (!name) return std::nullopt;
  BridgeTool out;
  out.name = std::move(*name);
  out.description = wire::string_member(source, "description");
  const Json* parameters = json::find_member(source, "parameters");
  // The fallback depends on the member being absent: a "parameters" of null is kept as null and
  // hides "input_schema". function_parameters later replaces that null with the empty object
  // schema.
  if (parameters == nullptr) parameters = json::find_member(source, "input_schema");
  if (parameters != nullptr) out.parameters = *parameters;
  const Json* strict = json::find_member(source, "strict");
  if (strict != nullptr && strict->is_boolean()) out.strict = strict->get<bool>();
  return out;
}

Json function_parameters(const std::optional<Json>& parameters) {
  // An empty {} is treated like a missing schema, so it is written as
  // {"type":"object","properties":{}}.
  if (parameters && parameters->is_object() && !parameters->empty()) return *parameters;
  return schema::object_schema();
}

Json function_parameters(std::optional<Json>&& parameters) {
  if (parameters && parameters->is_object() && !parameters->empty()) return std::move(*parameters);
  return schema::object_schema();
}

namespace {

// One body serves both overloads below. Tool is deduced as const BridgeTool or as BridgeTool, and
// with it whether take leaves the tool's values in place or gives them up.
template <class Tool>
Json function_tool_of(Tool& tool) {
  // Room for name and parameters plus one for each optional member present, so at most 4.
  Json function = json::object_with_room(2 + (tool.description ? 1 : 0) + (tool.strict ? 1 : 0));
  json::append_member(function, "name", take(tool.name));
  if (tool.description) json::append_member(function, "description", take(*tool.description));
  json::append_member(function, "parameters", function_parameters(take(tool.parameters)));
  if (tool.strict) json::append_member(function, "strict", *tool.strict);
  Json out = json::object_with_room(2);
  json::append_member(out, "type", "function");
  json::append_member(out, "function", std::move(function));
  return out;
}

}  // namespace

Json function_tool_json(const BridgeTool& tool) {
  return function_tool_of(tool);
}

Json function_tool_json(BridgeTool&& tool) {
  // A named rvalue reference is an lvalue, so it binds to Tool& as a non-const tool; the caller's
  // tool must not be relied on afterwards.
  return function_tool_of(tool);
}

std::optional<std::string> trimmed_name(const Json& obj) {
  const Json* v = json::find_member(obj, "name");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // A view into obj's string, copied into a new string on return, so the result does not depend on
  // obj. " get " gives "get".
  std::string_view name = text::trim_unicode_whitespace(v->get_ref<const std::string&>());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

HostedTool hosted_tool(const Json& tool, ApiType origin, HostedToolKind kind) {
  HostedTool out;
  // Read without a check: tool must be an object whose "type" is a string, which holds when kind
  // was looked up from that string.
  out.tool_type = json::find_member(tool, "type")->get<std::string>();
  out.name = wire::string_member(tool, "name");
  out.raw = tool;
  // A second copy, because the two members are removed from it while raw keeps the whole object.
  Json options = tool;
  json::remove_member(options, "type");
  json::remove_member(options, "name");
  // {"type":"web_search"} leaves nothing and gives null, while {"type":"file_search","k":1} gives
  // {"k":1}.
  out.config = options.empty() ? Json(nullptr) : std::move(options);
  out.origin = origin;
  out.kind = kind;
  return out;
}

}  // namespace tools

}  // namespace qb::api_bridge::neutral
