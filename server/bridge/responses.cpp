/*
 * Builds the bridge's JSON replies, with errors as an "error" object holding a message and a fixed
 * type, and can hand an error to the recorder before it is returned.
 */
#include "server/bridge/responses.h"

namespace qb::server::bridge {

json::Json bridge_error_body(std::string_view message) {
  json::Json error = json::Json::object();
  json::set_member(error, "message", std::string(message));
  json::set_member(error, "type", "quillbay_bridge_error");
  json::Json body = json::Json::object();
  json::set_member(body, "error", std::move(error));
  return body;
}

web_server::Response json_response(const json::Json& value) {
  return web_server::json_response(200, json::to_compact(value));
}

web_server::Response error_response(std::uint16_t status, std::string_view message) {
  return web_server::bridge_error_response(status, message);
}

// One body goes to both the recorder and the client, so the two cannot differ. Without a recording
// context only the response is built.
web_server::Response error_response_recorded(
    const std::optional<web_server::BridgeRecordContext>& recording, std::uint16_t status,
    std::string_view message) {
  const auto body = bridge_error_body(message);
  if (recording) web_server::BridgeRecorder::record_bridge_response(*recording, status, body);
  auto response = json_response(body);
  // json_response sets 200, so the real status has to be put in afterwards or the error would go
  // out as a success.
  response.status = status;
  return response;
}

}  // namespace qb::server::bridge
