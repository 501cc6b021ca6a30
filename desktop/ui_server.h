#pragma once

// The window's own endpoints on the program's listener, served for the whole run whether the
// daemon runs or not: POST /qb/ui/<command> runs a UI command and answers {"ok":value} or
// {"error":text}; the websocket /qb/ui/events carries the application's events to the page and
// the page's events ({"event":name,"payload":value}) to the application. Only direct local
// requests with the run's token (Authorization: Bearer; the `token` query on the websocket
// upgrade, which browsers cannot give headers) are let in; tokens compare in constant time.

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/ui_assets.h"
#include "server/web_server/listener.h"
#include "server/web_server/static_files.h"

namespace qb::desktop {
class App;
}

namespace qb::desktop::ui {

inline constexpr std::string_view kUiPrefix = "/qb/ui/";

std::shared_ptr<server::web_server::RequestRouter> make_ui_router(App& app, std::string token,
                                                                  std::uint16_t port);

// Whether a request path (with its "/qb" prefix) belongs to the UI's pages and files: every path
// under /qb/ whose first segment names none of the daemon's routes nor the window's endpoints.
bool is_ui_page_path(std::string_view path);

// The UI's pages and files from `table` (see serve_ui_path), for GET and HEAD, open to every
// local page: they hold no secret. `release_origin` is admitted by the pages' CSP.
std::shared_ptr<server::web_server::RequestRouter> make_ui_page_router(
    UiAssetTable table, std::uint16_t port, std::string_view release_origin);

// The table as the daemon's web UI files (its static routes and fallback, the preview pages and
// their owner page): the index page decoded once, the files as serve_ui_path answers them. Null
// when the table holds no index page (a build without the UI): the daemon then serves its own.
std::shared_ptr<const server::web_server::WebUiFiles> make_web_ui_files(
    UiAssetTable table, std::uint16_t port, std::string_view release_origin);

}  // namespace qb::desktop::ui
