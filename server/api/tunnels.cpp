#include "server/api/tunnels.h"

namespace qb::server::api::tunnels {

boost::asio::awaitable<web_server::Response> api_list(const web_server::WebServerState& state,
                                                      web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

}  // namespace qb::server::api::tunnels
