#pragma once

// The client key checks of the bridge routes, over the tokens of one server start.

#include <optional>

#include "core/http/headers.h"
#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::bridge {

// The key must be the bridge token of this start (see auth::check_local_api_key); none when it
// is, else the 401 answer.
std::optional<web_server::Response> check_local_api_key(const web_server::WebServerState& state,
                                                        const http::Headers& headers);

}  // namespace qb::server::bridge
