#pragma once

// What the preview routes of one daemon start work with: the server state (web UI folder,
// channels, tunnels), the three origins, the preview registry, the one-time tickets, and the
// page renderers the routes hand their answers to.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/previews/store.h"
#include "server/preview/access.h"
#include "server/preview/tickets.h"
#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::preview {

// The renderers of the pages the preview routes answer with. A member left empty answers 501.
struct PreviewPages {
  // The owner's preview app: the web UI's index.html, every preview, the loopback host name of a
  // direct local request.
  std::function<web_server::Response(std::string index_html,
                                     const std::vector<previews::PreviewSummary>& previews,
                                     std::optional<std::string> loopback_host)>
      app_page;
  // The document page of a file preview, for its owner and for a share visitor.
  std::function<boost::asio::awaitable<web_server::Response>(previews::PreviewEntry entry)>
      owner_document;
  std::function<boost::asio::awaitable<web_server::Response>(previews::PreviewEntry entry)>
      shared_document;
  // The static file of a GET below /preview/assets (any origin may load them), or nothing.
  std::function<std::optional<web_server::Response>(const web_server::Request&)> asset;
};

struct PreviewSite {
  web_server::WebServerState state;
  // The API token (the bearer credential of native clients, the key of owner signatures).
  web_server::AuthState tokens;
  Origins origins;
  previews::PreviewRegistry* registry = &previews::PreviewRegistry::global();
  TicketStore* tickets = &preview::tickets();
  PreviewPages pages;
  // The monotonic clock of share expiries (the registry's own by default).
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// The answer that stands in for a renderer that is not there.
web_server::Response renderer_missing();

// The program's renderers: the Markdown document page (embedded for the owner, standalone for a
// share link), the preview app page, the preview assets.
PreviewPages standard_pages();

}  // namespace qb::server::preview
