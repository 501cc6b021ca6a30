/*
 * Returns the shared client unless both the profile and the settings ask for the proxy. In that
 * case it copies the shared client's options into a new client, so other calls keep theirs
 * unchanged.
 */
#include "server/bridge/upstream_client.h"

#include "core/config/settings.h"
#include "core/http/url.h"

namespace qb::server::bridge {

std::expected<std::shared_ptr<const http::Client>, std::string> upstream_http_client(
    const web_server::WebServerState& state, const profiles::ProfileDef& profile) {
  auto shared = state.http_client ? state.http_client : std::make_shared<const http::Client>();
  if (!profile.use_settings_proxy) return shared;
  const auto settings = config::load_settings();
  const auto& proxy = settings->proxy;
  if (!proxy.enabled) return shared;
  if (!proxy.http_proxy)
    return std::unexpected(
        std::string("Settings proxy is enabled for this profile but HTTP proxy URL is empty"));
  // Parsed only to report a bad URL before the call; the options take the original text.
  const auto parsed = http::parse_url(*proxy.http_proxy);
  if (!parsed) return std::unexpected("invalid Settings proxy HTTP URL: " + parsed.error());
  http::Options options = shared->options();
  options.redirects.max = 0;
  options.proxy = {*proxy.http_proxy, proxy.no_proxy.value_or("")};
  return std::make_shared<const http::Client>(std::move(options));
}

}  // namespace qb::server::bridge
