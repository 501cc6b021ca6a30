#pragma once

// Answers of the model-API routes as server-sent event streams in the client's API kind: a
// buffered answer made from a complete list of neutral events, and a streamed answer translated
// from a live upstream stream while it runs. Both keep a bounded copy of what they send for the
// bridge recording.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/stream_translator.h"
#include "server/web_server/bridge_recording.h"
#include "server/web_server/http.h"

namespace qb::server::web_server {

// The answer of a complete list of events: 200 "text/event-stream" with every frame of the
// client kind's encoder (a chat client's stream ends with "data: [DONE]"); 502 with the bridge
// error body when the events cannot be encoded. When recorded, the sent body (or the error) is
// recorded as the bridge response.
Response sse_response(std::vector<api_bridge::neutral::BridgeStreamEvent> events,
                      const std::optional<std::string>& model, api_bridge::neutral::ApiType client,
                      const std::optional<BridgeRecordContext>& recording);

// The streamed answer of a live upstream stream: 200 "text/event-stream" whose body is the
// stream translator's output, produced piece by piece as the upstream body arrives. A failing
// upstream or an event that cannot be read or translated ends the body where it stands (the
// client gets what was sent before). When recorded, the upstream bytes and the sent bytes are
// recorded once the body ends or is dropped, and an error as an error record.
Response sse_response_for_turn(http::ResponseStream upstream,
                               api_bridge::StreamTranslatorOptions options,
                               std::unique_ptr<api_bridge::StreamFixups> fixups,
                               std::optional<BridgeRecordContext> recording);

}  // namespace qb::server::web_server
