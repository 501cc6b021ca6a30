#pragma once

// A finished answer that the client did not ask to stream, as one body of the client's API kind:
// rendered from its neutral events, recorded when the request is recorded, answered with 200.

#include <optional>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "server/web_server/bridge_recording.h"
#include "server/web_server/http.h"

namespace qb::server::bridge::completion_results {

// The 200 answer for `client` (the model override, when given, in place of the upstream's model;
// the creation time read now). Never fails: every event list, the empty one included, gives a
// body; a recording that cannot be stored does not change it.
web_server::Response render_client_response(
    std::vector<api_bridge::neutral::BridgeStreamEvent> events, api_bridge::neutral::ApiType client,
    std::optional<std::string> model_override,
    const std::optional<web_server::BridgeRecordContext>& recording);

}  // namespace qb::server::bridge::completion_results
