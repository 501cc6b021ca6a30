#include "server/api/runtime.h"

namespace qb::server::api::runtime {

boost::asio::awaitable<web_server::Response> list_agents(const web_server::WebServerState& state,
                                                         web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

}  // namespace qb::server::api::runtime
