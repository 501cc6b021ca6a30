/*
 * Answers the two tunnel endpoints from the manager held in the server state. Both wait for the
 * manager's answer when there is one; without it the list is an empty array and a stop is a 404,
 * so both can answer before a manager is set.
 */
#include "server/api/tunnels.h"

#include <string>

#include "core/json/json.h"

namespace qb::server::api::tunnels {

boost::asio::awaitable<web_server::Response> api_list(const web_server::WebServerState& state,
                                                      web_server::Request& request) {
  (void)request;
  json::Json list = json::Json::array();
  if (state.tunnels) {
    auto runtimes = co_await state.tunnels->runtime_list();
    // The manager lives as long as the program; an owner that is gone has nothing to list.
    if (runtimes) {
      for (const auto& runtime : *runtimes) list.push_back(::qb::tunnels::runtime_json(runtime));
    }
  }
  co_return web_server::json_response(200, json::to_compact(list));
}

boost::asio::awaitable<web_server::Response> stop_tunnel(const web_server::WebServerState& state,
                                                         web_server::Request& request) {
  const std::string provider(request.param("provider"));
  bool stopped = false;
  if (state.tunnels) {
    auto result = co_await state.tunnels->stop_tunnel(provider);
    // An empty result and a contained false both leave this false, so the client gets the same 404
    // for either.
    stopped = result && *result;
  }
  if (!stopped) co_return web_server::text_response(404, "Tunnel " + provider + " not found");
  co_return web_server::text_response(200, "Killed tunnel " + provider);
}

}  // namespace qb::server::api::tunnels
