#pragma once

// Gemini generateContent request bodies: the neutral request written for a Gemini upstream, and
// a Gemini client's body read into the neutral request.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "qb-ai-api-bridge/neutral.h"
#include "qb-ai-api-bridge/request.h"
#include "qb-ai-api-bridge/tools.h"

namespace qb::api_bridge::gemini_generate_content {

namespace request {

// The internal members at the top of a Gemini body that carry the model of the request path and
// the choice of the streaming endpoint; the bridge removes them before the body is sent.
inline constexpr std::string_view kModelKey = "__qb_model";
inline constexpr std::string_view kStreamKey = "__qb_stream";

// {"__qb_model", "__qb_stream", "systemInstruction" (with system blocks), "contents" (always),
// "tools" (with tools), "toolConfig" (with a tool choice), "generationConfig" (when not empty)}.
// One entry per conversation item, never merged; reasoning items leave no entry, raw items are
// entries as they are.
Json encode_request(const BridgeRequest& request);

}  // namespace request

namespace tools {

// [{"functionDeclarations": [one declaration per tool]}].
Json function_declarations(const std::vector<BridgeTool>& tools);
// {"name", "description" (when present), "parameters" (the cut-down schema)}.
Json function_declaration(const BridgeTool& tool);
// {"functionCallingConfig": {"mode", "allowedFunctionNames" (for a named function)}}.
Json tool_config(const ToolChoice& choice);

}  // namespace tools

namespace mapping {

// {"temperature", "topP", "maxOutputTokens"}, each only when set.
Json generation_config(const BridgeRequest& request);

}  // namespace mapping

}  // namespace qb::api_bridge::gemini_generate_content
