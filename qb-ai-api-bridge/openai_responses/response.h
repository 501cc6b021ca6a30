#pragma once

// A whole Responses answer as the neutral events that describe it.

#include <expected>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::openai_responses::response {

// The events of one upstream response body: ResponseStart, an Error when the body reports one,
// the events of every output item, a Finish when the response ended "incomplete", and
// ResponseDone with the usage. A body that is not a response fails with InvalidResponse and
// the reader's message; an error inside a readable body is an Error event.
std::expected<std::vector<neutral::BridgeStreamEvent>, neutral::BridgeError> decode_response(
    json::Json body);

}  // namespace qb::api_bridge::openai_responses::response
