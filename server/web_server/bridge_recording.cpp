#include "server/web_server/bridge_recording.h"

namespace qb::server::web_server::bridge_recording {

boost::asio::awaitable<web_server::WsAnswer> ws_upgrade(const web_server::WebServerState& state,
                                                        web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

}  // namespace qb::server::web_server::bridge_recording
