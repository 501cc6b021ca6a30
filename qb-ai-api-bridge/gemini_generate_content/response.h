#pragma once

// Complete Gemini generateContent answers: read from an upstream as neutral events, and written
// for a Gemini client from the events of any upstream.

#include <expected>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::gemini_generate_content::response {

// The message id of every answer read from Gemini (Gemini answers carry none).
inline constexpr std::string_view kMessageId = "gemini-message-0";

// The events of a whole answer: ResponseStart, then for the first candidate MessageStart and,
// per part at position k, ContentBlockStart k, its delta, ContentBlockStop k, then Finish when
// the candidate has a "finishReason", then Done. A "STOP" after a function call ends the turn
// for the call (tool_call). Calls without an id get ids unique in the answer. A body without a
// "candidates" array is an invalid-response error.
std::expected<std::vector<neutral::BridgeStreamEvent>, neutral::BridgeError> decode_response(
    const json::Json& body);

// The generateContent body of a finished answer: {"responseId", "candidates": [one candidate],
// "usageMetadata", "modelVersion"}, absent members left out.
json::Json encode_response(const std::vector<neutral::BridgeStreamEvent>& events);

}  // namespace qb::api_bridge::gemini_generate_content::response
