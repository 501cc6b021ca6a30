#include "server/api/tunnels.h"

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

}  // namespace qb::server::api::tunnels
