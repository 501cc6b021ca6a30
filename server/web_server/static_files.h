#pragma once

// The web UI's files: the check of its directory at start-up, the static files below /assets and
// /brand and the icons, the single-page fallback that answers index.html for every path under the
// mount that no route takes, and the small built-in page served in place of a missing web UI.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/web_server/http.h"

namespace qb::server::web_server {

// The web UI's files as the program carries them (the desktop program has them compiled in),
// served in place of a web UI directory: by the daemon's static routes and fallback, and by the
// preview pages, whose owner page is the UI's index page.
struct WebUiFiles {
  // What the start-up line names as the source of the pages.
  std::string source;
  // The index page's text.
  std::string index_html;
  // The answer to a request for `path` below the /qb mount: a file of the UI
  // ("/assets/index-x.js"; 404 when there is none of that name) or, for any other path, the
  // page that answers it (the index page at least); 405 for methods other than GET and HEAD.
  std::function<Response(const Request& request, std::string_view path)> serve;
};

// Succeeds when the directory and its index.html exist; else "Web dist not found: <dir>" or
// "index.html not found in <dir>" (each logged as well).
std::expected<void, std::string> resolve_web_dist(const std::filesystem::path& dir);

// Whether `path` starts with one of the model-API prefixes, with or without "/qb".
bool is_bridge_path(std::string_view path);

// The file `relative` (the request path below the service's root, "/app.js") inside `root`, for
// GET and HEAD; 404 when it does not exist or the path would leave `root`.
boost::asio::awaitable<Response> serve_static_file(std::filesystem::path root,
                                                   std::string relative);

// The answer to every unmatched path under the mount (`full_path` keeps the "/qb" prefix): the
// bridge error 404 on a model-API path, else index.html of `web_dist`. Without a web UI
// (`builtin`), the built-in page.
boost::asio::awaitable<Response> serve_index_fallback(std::filesystem::path web_dist,
                                                      std::string full_path, bool builtin);

// The page served while no web UI is installed.
std::string_view builtin_index_page();

// The content type of a file name's extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view file_name);

}  // namespace qb::server::web_server
