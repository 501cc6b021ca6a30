#pragma once

// A whole Chat Completions answer as the neutral events a stream of it would give.

#include <expected>
#include <optional>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/openai_chat/bodies.h"

namespace qb::api_bridge::openai_chat {

namespace response {

// ResponseStart; per choice with a message: MessageStart, its content blocks, its reasoning and
// its tool calls as whole blocks (indexes from 0 per choice), Finish; then Done. Calls without
// an id get ids unique in the answer; arguments that are no JSON are kept as their text. A body
// that is no chat completion is an invalid-response error.
std::expected<std::vector<neutral::BridgeStreamEvent>, neutral::BridgeError> decode_response(
    json::Json body);

// The neutral usage of a chat usage object: "input_tokens" else "prompt_tokens",
// "output_tokens" else "completion_tokens", "total_tokens" as given.
std::optional<neutral::Usage> neutral_usage(const std::optional<openai::OpenAiUsage>& usage);

}  // namespace response

}  // namespace qb::api_bridge::openai_chat
