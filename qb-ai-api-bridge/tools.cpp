/*
 * Turns tool-related JSON from request bodies into the library's own types and builds the error
 * values of service-side capabilities. The functions share no state and return everything by
 * value. Input the readers cannot use comes back as nullopt rather than as an error, so the caller
 * decides whether that matters.
 */
#include "qb-ai-api-bridge/tools.h"

#include <array>
#include <utility>

#include "core/text/unicode.h"
#include "qb-ai-api-bridge/wire_read.h"

namespace qb::api_bridge {

std::optional<HostedToolKind> hosted_tool_kind_from_type(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, HostedToolKind>, 6> kTypes{{
      {"web_search", HostedToolKind::WebSearch},
      {"web_search_preview", HostedToolKind::WebSearch},
      {"x_search", HostedToolKind::XSearch},
      {"file_search", HostedToolKind::FileSearch},
      {"code_interpreter", HostedToolKind::CodeInterpreter},
      {"code_execution", HostedToolKind::CodeExecution},
  }};
  // Exact, case-sensitive match. Two spellings give WebSearch, so the kind alone cannot restore
  // the type text; `hosted_tool` keeps that text in `tool_type`.
  for (const auto& [name, kind] : kTypes) {
    if (name == type) return kind;
  }
  return std::nullopt;
}

ServiceSideError ServiceSideError::invalid_registration(std::string_view message) {
  return {Kind::InvalidRegistration,
          "invalid service-side capability registration: " + std::string(message)};
}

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
  // A name nested under "function" wins over a top-level one: {"function":{"name":"f"}} and
  // {"name":"f"} both select f. The object's "type" is not consulted.
  if (function != nullptr && function->is_object() && json::find_member(*function, "name")) {
    name = json::find_member(*function, "name");
  } else {
    name = json::find_member(*tool_choice, "name");
  }
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return ToolChoice::function(name->get<std::string>());
}

std::optional<std::string> trimmed_name(const Json& obj) {
  const Json* v = json::find_member(obj, "name");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // The view points into `obj`, so the result is copied out. " f " gives "f"; a name of whitespace
  // alone counts as missing.
  std::string_view name = text::trim_unicode_whitespace(v->get_ref<const std::string&>());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

HostedTool hosted_tool(const Json& tool, ApiType origin, HostedToolKind kind) {
  HostedTool out;
  // The caller must have made sure that "type" exists and is a string, as the member is
  // dereferenced unchecked.
  out.tool_type = json::find_member(tool, "type")->get<std::string>();
  out.name = wire::string_member(tool, "name");
  out.raw = tool;
  Json options = tool;
  json::remove_member(options, "type");
  json::remove_member(options, "name");
  // {"type":"web_search","name":"s"} leaves nothing and gives a null config; an extra "limit":3
  // gives {"limit":3}. `raw` still holds the whole tool.
  out.config = options.empty() ? Json(nullptr) : std::move(options);
  out.origin = origin;
  out.kind = kind;
  return out;
}

}  // namespace tools

}  // namespace qb::api_bridge
