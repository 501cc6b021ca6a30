#pragma once

// The tools of a Gemini body: a tool's parameters made the way Gemini takes them, a function
// declaration read as a tool and the tool choice of a "toolConfig".

#include <optional>

#include "qb-ai-api-bridge/neutral/tools.h"

namespace qb::api_bridge::gemini_generate_content::tools {

// A tool's parameters as Gemini takes them: normalised from the top, "type": "object" appended
// when missing; absent parameters, or a schema that normalises to nothing, give the empty object
// schema.
json::Json parameters_schema(const std::optional<json::Json>& parameters);
// The same for parameters that are there (read in place, not copied first).
json::Json parameters_schema(const json::Json& parameters);
// The same, taking over a schema that needs no change instead of copying it.
json::Json parameters_schema(std::optional<json::Json>&& parameters);
// A BridgeTool of a function declaration with a string "name" (any, even empty); none without.
// Its parameters are "parameters" made Gemini's way by parameters_schema, else its plain JSON
// Schema "parametersJsonSchema" unchanged, else absent.
std::optional<neutral::BridgeTool> function_declaration_from_json(const json::Json& declaration);
// The choice of a "toolConfig": its "functionCallingConfig" (or "function_calling_config")
// "mode" "AUTO", "NONE", or "ANY" (the first allowed function name, else required); anything
// else gives none.
std::optional<neutral::ToolChoice> tool_choice_from_config(const json::Json* config);

}  // namespace qb::api_bridge::gemini_generate_content::tools
