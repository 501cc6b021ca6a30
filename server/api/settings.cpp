#include "server/api/settings.h"

namespace qb::server::api::settings {

boost::asio::awaitable<web_server::Response> get_settings(const web_server::WebServerState& state,
                                                          web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> put_settings(const web_server::WebServerState& state,
                                                          web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> patch_settings(const web_server::WebServerState& state,
                                                            web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

}  // namespace qb::server::api::settings
