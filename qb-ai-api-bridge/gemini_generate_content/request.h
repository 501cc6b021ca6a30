#pragma once

// Gemini generateContent request bodies: the neutral request written for a Gemini upstream, and
// a Gemini client's body read into the neutral request.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/request.h"
#include "qb-ai-api-bridge/neutral/tools.h"

namespace qb::api_bridge::gemini_generate_content {

namespace request {

// The internal members at the top of a Gemini body that carry the model of the request path and
// the choice of the streaming endpoint; the bridge removes them before the body is sent.
inline constexpr std::string_view kModelKey = "__qb_model";
inline constexpr std::string_view kStreamKey = "__qb_stream";

// {"__qb_model", "__qb_stream", "systemInstruction" (with system blocks), "contents" (always),
// "tools" (with tools), "toolConfig" (with a tool choice), "generationConfig" (when not empty)}.
// One entry per conversation item, never merged; reasoning items leave no entry, raw items are
// entries as they are. A tool result's images and files follow its functionResponse part.
json::Json encode_request(const neutral::BridgeRequest& request);
// The same for a request the caller no longer needs: its texts, ids, values and tool schemas
// are taken over instead of copied.
json::Json encode_request(neutral::BridgeRequest&& request);

// The three generation settings a Gemini client sends.
struct GenerationSettings {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint64_t> max_output_tokens;
  bool operator==(const GenerationSettings&) const = default;
};
// "temperature" and "topP" (else "top_p") when numbers, "maxOutputTokens" (else
// "max_output_tokens") when a non-negative integer; nothing for a missing config or another
// value.
GenerationSettings read_generation_config(const json::Json* config);

// A Gemini client's body (with the internal model and stream members the route added) as the
// neutral request. Consecutive ordinary parts of one content make one message; each function
// call and function response is an item of its own. Only a body that is not an object fails.
std::expected<neutral::BridgeRequest, neutral::BridgeError> decode_request(json::Json body);

}  // namespace request

namespace tools {

// [{"functionDeclarations": [one declaration per tool]}].
json::Json function_declarations(const std::vector<neutral::BridgeTool>& tools);
// The same, taking the tools' schemas over.
json::Json function_declarations(std::vector<neutral::BridgeTool>&& tools);
// {"name", "description" (when present), "parameters" (the cut-down schema)}.
json::Json function_declaration(const neutral::BridgeTool& tool);
// The same, the tool's texts and schema taken over.
json::Json function_declaration(neutral::BridgeTool&& tool);
// {"functionCallingConfig": {"mode", "allowedFunctionNames" (for a named function)}}.
json::Json tool_config(const neutral::ToolChoice& choice);

// The walk over the function declarations of a request's "tools": the next declaration with a
// string name at or after (`entry`, `declaration`), which are then moved past it; none at the
// end. Entries whose declarations are no array are passed over.
std::optional<neutral::BridgeTool> next_declaration(const json::Json& tools, std::size_t& entry,
                                                    std::size_t& declaration);

}  // namespace tools

namespace mapping {

// {"temperature", "topP", "maxOutputTokens"}, each only when set.
json::Json generation_config(const neutral::BridgeRequest& request);

}  // namespace mapping

}  // namespace qb::api_bridge::gemini_generate_content
