#include "server/api/service.h"

namespace qb::server::api::service {

boost::asio::awaitable<web_server::Response> health(const web_server::WebServerState& state,
                                                    web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> service_info(const web_server::WebServerState& state,
                                                          web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

}  // namespace qb::server::api::service
