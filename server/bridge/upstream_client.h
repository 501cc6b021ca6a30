#pragma once

// The HTTP client of one bridged call: the server's shared client, or, for a profile that uses
// the settings' proxy while that proxy is enabled, a client of its own for this call that goes
// through the proxy (hosts of no_proxy excepted) and follows no redirects. No proxy is ever taken
// from the environment.

#include <expected>
#include <memory>
#include <string>

#include "core/http/client.h"
#include "core/profiles/profile.h"
#include "server/web_server/state.h"

namespace qb::server::bridge {

// Errors (answered with 400 by the caller): "Settings proxy is enabled for this profile but
// HTTP proxy URL is empty", "invalid Settings proxy HTTP URL: <cause>".
std::expected<std::shared_ptr<const http::Client>, std::string> upstream_http_client(
    const web_server::WebServerState& state, const profiles::ProfileDef& profile);

}  // namespace qb::server::bridge
