#pragma once

// The internal members of a Gemini request body: the model and the stream flag of the request
// path travel at the body's top until the body leaves the bridge.

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::providers::gemini {

// Removes "__qb_model" and "__qb_stream" from an object body; anything else stays unchanged.
void strip_internal_keys(json::Json& body);

}  // namespace qb::api_bridge::providers::gemini
