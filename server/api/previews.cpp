#include "server/api/previews.h"

namespace qb::server::api::previews {

boost::asio::awaitable<web_server::Response> list_previews(const web_server::WebServerState& state,
                                                           web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> delete_preview(const web_server::WebServerState& state,
                                                            web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

}  // namespace qb::server::api::previews
