#pragma once

// The request routers of the two preview listeners.
//
// The preview pages' listener serves, under /qb, the owner routes (/preview/u/...), the share
// links (/preview/s/...), the preview assets and the web UI's /assets and /brand files that the
// preview app page loads; nothing of /qb/api, /qb/ws, /qb/bridge, /qb/local-api or /qb/mcp, and
// 404 for every other path. A GET of an owner route with a "ticket" query parameter first trades
// the ticket for an owner session and drops it from the URL with a redirect.
//
// The proxy listener hands every request to the dev-server proxy, chosen by the selection cookie.

#include <memory>

#include "server/preview/server_select.h"
#include "server/preview/site.h"
#include "server/web_server/listener.h"

namespace qb::server::preview {

std::shared_ptr<web_server::RequestRouter> make_pages_router(PreviewSite site);

std::shared_ptr<web_server::RequestRouter> make_proxy_router(PreviewSite site,
                                                             ProxyForwarder forwarder);

// The answer to a ticket on an owner route: 302 to the target without the ticket, with a new
// owner session cookie when the ticket was good. None when the request carries no ticket.
std::optional<web_server::Response> trade_ticket(const PreviewSite& site,
                                                 const web_server::Request& request);

}  // namespace qb::server::preview
