#include "server/api/sessions.h"

namespace qb::server::api::sessions {

boost::asio::awaitable<web_server::Response> launch_sessions_batch(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> list_agent_launch_sessions(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> archive_launch_session(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

boost::asio::awaitable<web_server::Response> unarchive_launch_session(
    const web_server::WebServerState& state, web_server::Request& request) {
  (void)state;
  (void)request;
  co_return web_server::empty_response(501);
}

}  // namespace qb::server::api::sessions
