#pragma once

// Which dev server the proxy listener forwards a request to. The choice is not in the path: the
// cookie "qb_preview_server" carries it, in one of two forms. The owner form, "<slug>.<signature>"
// (the signature: HMAC-SHA256 of the slug under the API token, so it stops verifying when the
// program restarts), is set by the owner's redirect from the preview pages; the share form,
// "share:<share id>:<share cookie value>", by the shared page of a server preview. The cookie is
// set on the preview pages' origin with Path=/ and reaches the proxy's origin on the same host,
// since cookies do not separate ports.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/previews/store.h"
#include "server/preview/proxy/preview_proxy.h"
#include "server/preview/site.h"
#include "server/web_server/http.h"

namespace qb::server::preview {

inline constexpr std::string_view kServerCookie = "qb_preview_server";

// HMAC-SHA256 of the slug under the API token, as 64 lower-case hexadecimal digits.
std::string owner_signature(std::string_view slug, std::string_view api_token);

struct ServerPreviewSelection {
  previews::PreviewEntry entry;
  bool shared = false;
};

// The server preview a cookie value selects: the share form through the registry's share
// cookie check, the owner form through its signature (upper-case digits accepted, compared in
// constant time) and the slug's entry. None for anything else, also for a file preview.
std::optional<ServerPreviewSelection> select_preview(const previews::PreviewRegistry& registry,
                                                     std::string_view cookie,
                                                     std::string_view api_token);

// "http://<loopback host of the request>:<proxy port>": the proxy's origin under the host name
// the browser already uses, so that the selection cookie reaches it.
std::string proxy_origin_for(const PreviewSite& site, const web_server::Request& request);

// The owner's way to a server preview: 302 to the proxy's "/" with the owner-form cookie.
web_server::Response server_preview_redirect(const PreviewSite& site,
                                             const web_server::Request& request,
                                             std::string_view slug);

// The page of a shared server preview: the proxy's "/" in a full-window frame, with the
// share-form cookie living until the share expires. 400 for a file preview.
web_server::Response shared_server_preview_page(const PreviewSite& site,
                                                const web_server::Request& request,
                                                std::string_view share_id,
                                                std::string_view share_cookie_value,
                                                const previews::PreviewEntry& entry);

// 302 to the web UI clearing the selection cookie: the answer to a cookie that selects nothing.
web_server::Response invalid_cookie_redirect(std::string_view daemon_origin);

// How the proxy listener forwards a selected request (the dev-server proxy).
struct ProxyForwarder {
  std::function<boost::asio::awaitable<web_server::Response>(const ServerPreviewSelection&,
                                                             web_server::Request&)>
      forward;
  std::function<boost::asio::awaitable<web_server::WsAnswer>(const ServerPreviewSelection&,
                                                             web_server::Request&)>
      forward_websocket;
};

// The forwarder over the dev-server proxy: to 127.0.0.1 at the selected preview's port, in shared
// mode for a share-form selection, the API token kept from the dev server.
ProxyForwarder dev_server_forwarder(std::shared_ptr<proxy::PreviewProxy> proxy);

// The proxy listener's admission, decided on a request's head: the dev server the selection
// cookie chooses, or the answer in its place (the web UI for the program's own paths and for no
// cookie, 403 for a service worker, the clearing redirect for a cookie that selects nothing, the
// shared mode's limits: GET and HEAD only, no websockets), with Cache-Control "no-store".
std::expected<ServerPreviewSelection, web_server::Response> admit_proxy_request(
    const PreviewSite& site, const web_server::Request& request, bool upgrade);

// Every request of the proxy listener: admit_proxy_request, then the forwarder. Every answer but
// the forwarded one's body carries Cache-Control "no-store".
boost::asio::awaitable<web_server::WsAnswer> proxy_request(const PreviewSite& site,
                                                           const ProxyForwarder& forwarder,
                                                           web_server::Request& request,
                                                           bool upgrade);

}  // namespace qb::server::preview
