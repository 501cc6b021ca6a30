/*
 * Hands the state's bridge token to the shared local key check and returns its verdict; an absent
 * token goes in as an empty view.
 */
#include "server/bridge/client_keys.h"

#include "server/web_server/auth.h"

namespace qb::server::bridge {

std::optional<web_server::Response> check_local_api_key(const web_server::WebServerState& state,
                                                        const http::Headers& headers) {
  const std::string_view token = state.bridge_token ? std::string_view(*state.bridge_token) : "";
  return web_server::auth::check_local_api_key(token, headers);
}

}  // namespace qb::server::bridge
