#pragma once

// The neutral request: what every request decoder fills and every encoder reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/tools.h"

namespace qb::api_bridge::neutral {

// A new request has every optional member absent, every list and map empty and no stream; each
// decoder fills what its API kind carries.
struct BridgeRequest {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint64_t> max_output_tokens;
  Extensions extensions;
  std::optional<ReasoningSettings> reasoning;
  std::vector<ContentBlock> system;
  std::vector<BridgeMessage> messages;
  std::vector<BridgeTool> tools;
  std::vector<HostedTool> hosted_tools;
  std::optional<std::string> model;
  std::optional<ToolChoice> tool_choice;
  std::optional<Json> raw_body;  // the body as the decoder received it
  ApiType source_api_type = ApiType::OpenAiResponses;
  bool stream = false;
  bool operator==(const BridgeRequest&) const = default;
};

}  // namespace qb::api_bridge::neutral
