#pragma once

// The tools a request offers: function tools the client runs, hosted tools the provider runs,
// and the tool choice; also the error of the bridge's service-side capabilities.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/error.h"
#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::neutral {

// A function tool.
struct BridgeTool {
  std::string name;  // trimmed, never blank when read from an OpenAI or Anthropic tool
  std::optional<std::string> description;
  std::optional<Json> parameters;  // the JSON schema as the client sent it
  Extensions extensions;
  std::optional<bool> strict;
  bool operator==(const BridgeTool&) const = default;
};
using ToolDefinition = BridgeTool;

enum class HostedToolKind : std::uint8_t {
  WebSearch,
  XSearch,
  FileSearch,
  CodeInterpreter,
  CodeExecution,
};

// The kind of an OpenAI-shaped "type" string (exact match): "web_search" and
// "web_search_preview", "x_search", "file_search", "code_interpreter", "code_execution".
std::optional<HostedToolKind> hosted_tool_kind_from_type(std::string_view type);

// A provider-side tool.
struct HostedTool {
  std::string tool_type;            // the "type" string as received
  std::optional<std::string> name;  // unchanged
  Json config;                      // the object without "type" and "name"; null when empty
  Json raw;                         // the whole object as received
  Extensions extensions;
  ApiType origin = ApiType::OpenAiResponses;
  HostedToolKind kind = HostedToolKind::WebSearch;
  bool operator==(const HostedTool&) const = default;
};

// How the model must use tools.
struct ToolChoice {
  enum class Mode : std::uint8_t { Auto, None, Required, Function, Hosted };
  Mode mode = Mode::Auto;
  std::string name;                                   // Function
  HostedToolKind hosted = HostedToolKind::WebSearch;  // Hosted

  static ToolChoice automatic() { return {}; }
  static ToolChoice none() { return {Mode::None, {}, {}}; }
  static ToolChoice required() { return {Mode::Required, {}, {}}; }
  static ToolChoice function(std::string name) { return {Mode::Function, std::move(name), {}}; }
  static ToolChoice hosted_tool(HostedToolKind kind) { return {Mode::Hosted, {}, kind}; }
  bool operator==(const ToolChoice&) const = default;
};

// The error of the capabilities the bridge runs itself.
class ServiceSideError {
 public:
  enum class Kind : std::uint8_t { InvalidRegistration, RejectedInput, Failed };
  static ServiceSideError invalid_registration(std::string_view message);
  static ServiceSideError rejected_input(std::string_view capability, std::string_view detail);
  static ServiceSideError failed(std::string_view capability, std::string_view detail);

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  const std::string& chained() const { return text_; }

 private:
  ServiceSideError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};
static_assert(errors::Error<ServiceSideError>);

namespace tools {

// The neutral choice of an OpenAI "tool_choice": "auto", "none", "required"; an object names a
// function (its "function"'s "name" when "function" is an object holding "name", else its own
// "name"; a name that is no string gives none). Anything else gives none.
std::optional<ToolChoice> convert_tool_choice(const Json* tool_choice);

// The function tool of one "tools" entry of an OpenAI request: its "function" object, or the
// entry itself (flat); none for a non-object, a hosted tool type or a blank name. The name is
// trimmed; "parameters" (else "input_schema") is taken as it is.
std::optional<BridgeTool> function_tool_from_json(const Json& tool);

// The parameters a function tool is written with: its own when they are an object with at
// least one member, else {"type": "object", "properties": {}}.
Json function_parameters(const std::optional<Json>& parameters);
// The same, taking over the schema instead of copying it.
Json function_parameters(std::optional<Json>&& parameters);
// {"type": "function", "function": {"name", "description"?, "parameters", "strict"?}}.
Json function_tool_json(const BridgeTool& tool);
// The same, the tool's texts and schema taken over.
Json function_tool_json(BridgeTool&& tool);

// The array of `tools` each written by `write`: a tool of a request the encoder only reads is
// given as const, one of a request the caller gives up as an rvalue, to be taken over (tool
// schemas are the largest values a request body carries).
template <class Tools, class Write>
Json tool_list(Tools& tools, Write write) {
  Json out(Json::value_t::array);
  out.get_ref<Json::array_t&>().reserve(tools.size());
  for (auto& tool : tools) out.push_back(write(take(tool)));
  return out;
}

// Helpers of the tool readers.
// The "name" string trimmed of Unicode white space, none when missing or blank.
std::optional<std::string> trimmed_name(const Json& obj);
// A hosted tool read from the object `tool` of a known kind: its "type", "name" when a string,
// the object without "type" and "name" as options (null when nothing is left), the whole object.
HostedTool hosted_tool(const Json& tool, ApiType origin, HostedToolKind kind);

}  // namespace tools

}  // namespace qb::api_bridge::neutral
