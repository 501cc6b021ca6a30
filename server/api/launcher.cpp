#include "server/api/launcher.h"

namespace qb::server::api::launcher {

boost::asio::awaitable<web_server::Response> get_preferences(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> set_default_agent(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> set_agent_profile(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> set_agent_workspace(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> set_agent_launch_args(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> set_selected_agent(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> set_local_agent_api(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> set_local_agent_api_agent(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> set_profile_connection(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> launch_plan(const web_server::WebServerState& state,
                                                         web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

}  // namespace qb::server::api::launcher
