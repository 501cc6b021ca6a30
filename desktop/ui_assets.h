#pragma once

// The web UI built into the program: a table of the files of its build, each stored brotli
// compressed with its media type and a strong ETag, and how a request path under /qb/ finds its
// file. The program's own build writes the table (ui/scripts/embed-assets.mjs); a build without
// the UI has an empty table.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "server/web_server/http.h"

namespace qb::desktop::ui {

struct UiAsset {
  // The file's path below the build folder with a leading "/" ("/assets/index-x.js").
  std::string_view path;
  std::string_view media_type;
  // A strong entity tag, quotes included.
  std::string_view etag;
  // The file, brotli compressed.
  std::string_view brotli;
};

using UiAssetTable = std::span<const UiAsset>;

// The table compiled into quillbay_desktop, and the origin of the release address its pages may
// ask (empty when none is set); both defined by the generated source of its build.
UiAssetTable embedded_ui_assets();
std::string_view embedded_ui_release_origin();

// The asset whose key is exactly `key`.
const UiAsset* find_asset(UiAssetTable table, std::string_view key);

// Whether the table holds the index page ("/index.html").
bool has_index_page(UiAssetTable table);

// The asset that answers `path` (percent-decoded, below the /qb mount, "/" when empty): the
// path itself, then with ".html", then with "/index.html" (after one trailing "/" is dropped),
// else the index page. Paths under /assets/ and /brand/ and the icon files name files: they get
// only an exact match, never the index page. None when nothing answers.
const UiAsset* lookup_ui_path(UiAssetTable table, std::string_view path);

// The file a brotli stream holds; fails with the decoder's reason on a damaged stream.
std::expected<std::string, std::string> brotli_decode(std::string_view compressed);

// Whether the request's Accept-Encoding admits brotli ("br" listed without q=0).
bool accepts_brotli(const server::web_server::Request& request);

// The Content-Security-Policy of the UI's pages: scripts, styles and fonts only from the page's
// origin, connections to it and its websocket (and the release address's origin when one is
// set), no framing.
std::string content_security_policy(std::uint16_t port, std::string_view release_origin);

// The answer to a GET or HEAD of `path` from the table: 200 with the file (brotli as it is
// stored when the request accepts it, else decoded), 304 when If-None-Match names its ETag,
// 404 when nothing answers, 405 for other methods; every answer carries the CSP, nosniff and
// no-referrer headers.
server::web_server::Response serve_ui_path(UiAssetTable table,
                                           const server::web_server::Request& request,
                                           std::string_view path, std::string_view csp);

}  // namespace qb::desktop::ui
