/*
 * Reads the tool part of a Gemini body into neutral types and shapes parameter schemas for Gemini.
 * The parameters_schema overloads differ in how they receive the schema, but those that have one
 * normalise it and pass the result through finish_parameters_schema.
 * function_declaration_from_json uses the same path for "parameters", while plain JSON Schema
 * bypasses it. Unusable declarations and tool choices come back as nullopt, not as errors.
 */
#include "qb-ai-api-bridge/gemini_generate_content/tools.h"

#include <utility>

#include "qb-ai-api-bridge/neutral/schema.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::gemini_generate_content::tools {

using json::Json;
using neutral::BridgeTool;
using neutral::ToolChoice;

Json parameters_schema(const std::optional<Json>& parameters) {
  if (!parameters) return neutral::schema::object_schema();
  // The dereferenced value is a Json, so this picks the const Json& overload and does not call
  // itself again.
  return parameters_schema(*parameters);
}

namespace {

Json finish_parameters_schema(Json out) {
  if (!out.is_object() || out.empty()) return neutral::schema::object_schema();
  // Only a missing type is filled in: {"type":"array"} keeps its own, while {"properties":{...}}
  // gets "type":"object" after its other members.
  if (!out.contains("type")) out["type"] = "object";
  return out;
}

}  // namespace

Json parameters_schema(const Json& parameters) {
  return finish_parameters_schema(neutral::schema::normalize_schema(parameters, true));
}

Json parameters_schema(std::optional<Json>&& parameters) {
  if (!parameters) return neutral::schema::object_schema();
  return finish_parameters_schema(neutral::schema::normalize_schema(std::move(*parameters), true));
}

namespace {

// A declaration's parameters given as plain JSON Schema (what the genai SDK sends): already the
// neutral form, so they are taken as they are.
const Json* json_schema_parameters(const Json& declaration) {
  if (const Json* schema = json::find_member(declaration, "parametersJsonSchema")) return schema;
  return json::find_member(declaration, "parameters_json_schema");
}

}  // namespace

std::optional<BridgeTool> function_declaration_from_json(const Json& declaration) {
  auto name = wire::string_member(declaration, "name");
  // Only a missing or non-string name rejects the declaration; a description of the wrong type,
  // such as 3, is merely left absent.
  if (!name) return std::nullopt;
  BridgeTool out;
  out.name = std::move(*name);
  out.description = wire::string_member(declaration, "description");
  // Presence decides, not content: "parameters":null still enters this branch, gives the empty
  // object schema and hides any "parametersJsonSchema".
  if (const Json* parameters = json::find_member(declaration, "parameters")) {
    out.parameters = parameters_schema(*parameters);
  } else if (const Json* schema = json_schema_parameters(declaration)) {
    out.parameters = *schema;
  }
  return out;
}

std::optional<ToolChoice> tool_choice_from_config(const Json* config) {
  if (config == nullptr) return std::nullopt;
  const Json* calling = json::find_member(*config, "functionCallingConfig");
  if (calling == nullptr) calling = json::find_member(*config, "function_calling_config");
  if (calling == nullptr) return std::nullopt;
  auto mode = wire::string_member(*calling, "mode");
  if (!mode) return std::nullopt;
  // The comparison is exact, so "any" in lower case yields no choice.
  if (*mode == "AUTO") return ToolChoice::automatic();
  if (*mode == "NONE") return ToolChoice::none();
  if (*mode != "ANY") return std::nullopt;
  const Json* names = json::find_member(*calling, "allowedFunctionNames");
  if (names == nullptr) names = json::find_member(*calling, "allowed_function_names");
  // Only the first name is looked at: ["f","g"] becomes a choice of f, while [1,"g"] falls through
  // to required although a string follows.
  if (names != nullptr && names->is_array() && !names->empty() && names->front().is_string()) {
    return ToolChoice::function(names->front().get<std::string>());
  }
  return ToolChoice::required();
}

}  // namespace qb::api_bridge::gemini_generate_content::tools
