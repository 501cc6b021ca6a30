#pragma once

// The owner's preview routes on the preview pages' listener: the page (the web UI's index.html
// through the preview app page), the bootstrap (every preview and where the page loads each
// from) and the content of one preview. Each admits only the preview pages' Origin (or none)
// and then only the owner (the API token or an owner session).

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/previews/store.h"
#include "server/preview/site.h"
#include "server/web_server/http.h"

namespace qb::server::preview {

// {"selectedSlug", "previews": [{slug, title, workspace, kind, src}]}: ordered by workspace
// path (component by component) and then by creation, oldest first (a stable sort). A server
// preview's src is its dev server's own loopback address when `loopback` is given, else the
// content route.
json::Json bootstrap_body(std::string_view slug, std::vector<previews::PreviewSummary> previews,
                          const std::optional<std::string>& loopback);

// GET /preview/u/{slug}.
boost::asio::awaitable<web_server::Response> handle_page(const PreviewSite& site,
                                                         web_server::Request& request);
// GET /preview/u/{slug}/bootstrap.
boost::asio::awaitable<web_server::Response> handle_bootstrap(const PreviewSite& site,
                                                              web_server::Request& request);
// GET /preview/u/{slug}/content.
boost::asio::awaitable<web_server::Response> handle_content(const PreviewSite& site,
                                                            web_server::Request& request);

}  // namespace qb::server::preview
