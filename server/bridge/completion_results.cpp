/*
 * Turns a finished list of neutral events into one JSON answer. The events and the model override
 * are moved into the renderer together with the current time, and the body that comes back goes
 * first to the recorder, if the request has one, and then into the response.
 */
#include "server/bridge/completion_results.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "qb-ai-api-bridge/completion/completion.h"

namespace qb::server::bridge::completion_results {

namespace {

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::int64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(since).count());
}

}  // namespace

web_server::Response render_client_response(
    std::vector<api_bridge::neutral::BridgeStreamEvent> events, api_bridge::neutral::ApiType client,
    std::optional<std::string> model_override,
    const std::optional<web_server::BridgeRecordContext>& recording) {
  json::Json body = api_bridge::completion::render_client_body(
      client, std::move(events), std::move(model_override), unix_seconds());
  // The recorder is given the same `body` that is serialized below, so the record and the answer
  // cannot differ.
  if (recording) web_server::BridgeRecorder::record_bridge_response(*recording, 200, body);
  return web_server::json_response(200, json::to_compact(body));
}

}  // namespace qb::server::bridge::completion_results
