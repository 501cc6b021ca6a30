#include "server/api/profiles.h"

namespace qb::server::api::profiles {

boost::asio::awaitable<web_server::Response> list_profiles(const web_server::WebServerState& state,
                                                           web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> list_model_profiles(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> create_model_profile(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> order_model_profiles(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> get_model_profile(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> update_model_profile(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> delete_model_profile(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

}  // namespace qb::server::api::profiles
