#pragma once

// The recorder of the model API bridge's exchanges, made anew with each server start, and the
// websocket that streams its records to a listening client (/ws/bridge-recording).

#include <boost/asio/awaitable.hpp>

#include "server/web_server/http.h"

namespace qb::server::web_server {

class BridgeRecorder {
 public:
  BridgeRecorder() = default;
  BridgeRecorder(const BridgeRecorder&) = delete;
  BridgeRecorder& operator=(const BridgeRecorder&) = delete;
};

}  // namespace qb::server::web_server

namespace qb::server::web_server::bridge_recording {

// GET /ws/bridge-recording.
boost::asio::awaitable<web_server::WsAnswer> ws_upgrade(const web_server::WebServerState& state,
                                                        web_server::Request& request);

}  // namespace qb::server::web_server::bridge_recording
