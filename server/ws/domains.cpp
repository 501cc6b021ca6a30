#include "server/ws/domains.h"

namespace qb::server::ws::domains {

boost::asio::awaitable<web_server::WsAnswer> ws_channels(const web_server::WebServerState& state,
                                                         web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::WsAnswer> ws_tunnels(const web_server::WebServerState& state,
                                                        web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::WsAnswer> ws_sessions(const web_server::WebServerState& state,
                                                         web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::WsAnswer> ws_agents_runtime(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

}  // namespace qb::server::ws::domains
