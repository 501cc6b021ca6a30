#pragma once

// The answers every bridge route shares: the bridge's error body, compact JSON answers, and the
// error answer that is also recorded when someone watches the bridge's traffic.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "server/web_server/bridge_recording.h"
#include "server/web_server/http.h"

namespace qb::server::bridge {

// A refusal of a bridge step: the status to answer and the message of the bridge error body.
struct BridgeHttpError {
  std::uint16_t status = 500;
  std::string message;
  bool operator==(const BridgeHttpError&) const = default;
};

// {"error":{"message":<message>,"type":"quillbay_bridge_error"}}
json::Json bridge_error_body(std::string_view message);

// Status 200, "application/json", the value's compact text; callers set another status on the
// returned answer.
web_server::Response json_response(const json::Json& value);

// The bridge error body of `message` with `status`.
web_server::Response error_response(std::uint16_t status, std::string_view message);

// error_response, also recorded as the bridge response (the body's capture and the status) when
// the request is being recorded.
web_server::Response error_response_recorded(
    const std::optional<web_server::BridgeRecordContext>& recording, std::uint16_t status,
    std::string_view message);

}  // namespace qb::server::bridge
