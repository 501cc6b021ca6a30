#include "server/web_server/pair.h"

namespace qb::server::web_server::pair {

boost::asio::awaitable<web_server::Response> handle_start(const web_server::WebServerState& state,
                                                          web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> handle_status(const web_server::WebServerState& state,
                                                           web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> handle_complete(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

}  // namespace qb::server::web_server::pair
