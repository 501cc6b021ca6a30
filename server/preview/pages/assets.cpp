/*
 * Builds a fixed table of five assets on first use, then answers requests from it. A request goes
 * through an exact path lookup to a response whose headers come from the table entry, with the
 * body left out when the browser's ETag still matches. The entries hold views, so the bytes behind
 * them have to live as long as the table.
 */
#include "server/preview/pages/assets.h"

#include <unistd.h>

#include <array>
#include <stdexcept>

#include "core/text/trim.h"
#include "core/util/sha256.h"
#include "server/preview/pages/embedded.h"

namespace qb::server::preview::pages::assets {
namespace {

constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
// 31536000 seconds are 365 days, during which a browser need not ask again. Use it only where the
// path names the pinned version, because changed bytes under the same path would not reach
// browsers that hold the old ones.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// Lets a browser keep a copy but makes it revalidate before each use, which is where the ETag and
// 304 come in.
constexpr std::string_view kNoCache = "no-cache";

// A missing file throws while the table is being built, so the first lookup fails, whichever asset
// it asked for.
std::string_view embedded(std::string_view path) {
  auto file = embedded_file(path);
  if (!file) throw std::logic_error("missing embedded preview asset");
  return *file;
}

// The bridge runs inside pages the program did not write: the screenshot library is loaded
// into a private module scope and the page's own global html2canvas is put back afterwards.
std::string review_bridge_body() {
  std::string body;
  // The order matters: open.js starts the function scope that the last line of this method closes,
  // and the page's html2canvas has to be saved before the library runs and restored after it.
  for (auto part : {"review_bridge/open.js", "vendor/html2canvas-pro-1.6.6.min.js",
                    "review_bridge/capture.js", "review_bridge/region_picker.js"}) {
    body += embedded(part);
  }
  // The line break keeps a trailing line comment in the previous part from swallowing the start of
  // bridge.js.
  body += '\n';
  body += embedded("review_bridge/bridge.js");
  body += "\n})();";
  return body;
}

// The body is hashed here but kept only as a view, so the caller must pass text that outlives the
// asset.
Asset make(std::string_view path, std::string_view type, std::string_view cache, bool cross,
           std::string_view body) {
  return Asset{path, type, cache, cross, body, "\"" + util::sha256_hex(body) + "\""};
}

const std::array<Asset, 5>& table() {
  // Declared before the table because the last entry views this string. Both are initialised once,
  // even with concurrent first calls, and stay in place, so pointers handed out by find_asset
  // remain valid.
  static const std::string bridge = review_bridge_body();
  static const std::array<Asset, 5> assets{
      make(kMarkedPath, kJavaScript, kImmutable, false, embedded("vendor/marked-15.0.12.min.js")),
      make(kDompurifyPath, kJavaScript, kImmutable, false,
           embedded("vendor/dompurify-3.4.12.min.js")),
      make(kMarkdownCssPath, kCss, kImmutable, false,
           embedded("vendor/github-markdown-light-5.9.0.css")),
      make(kThemePath, kCss, kNoCache, false, embedded("theme.css")),
      make(kReviewBridgePath, kJavaScript, kNoCache, true, bridge),
  };
  return assets;
}

// Whether an If-None-Match list names `etag` (weak forms compare equal, as RFC 9110 asks).
bool matches(std::string_view if_none_match, std::string_view etag) {
  // Takes one comma-separated item per turn: for "x", W/"y" the first is "x", the second is
  // trimmed and loses its W/ to become "y". Splitting at commas is enough because the table's tags
  // are quoted hex and contain none.
  while (!if_none_match.empty()) {
    const auto comma = if_none_match.find(',');
    auto item = text::trim_ascii(if_none_match.substr(0, comma));
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag) return true;
    if (comma == std::string_view::npos) break;
    if_none_match.remove_prefix(comma + 1);
  }
  return false;
}

std::string versioned(std::string_view path) {
  return "/qb" + std::string(path) + "?v=" + std::to_string(::getpid());
}

}  // namespace

const Asset* find_asset(std::string_view path) {
  for (const auto& asset : table()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

web_server::Response asset_response(const Asset& asset,
                                    std::optional<std::string_view> if_none_match) {
  web_server::Response response;
  // Without the header this is false, so a first request gets the full body.
  const bool not_modified = if_none_match && matches(*if_none_match, asset.etag);
  response.status = not_modified ? 304 : 200;
  if (!not_modified) response.headers.push_back({"Content-Type", std::string(asset.content_type)});
  response.headers.push_back({"Cache-Control", std::string(asset.cache_control)});
  if (asset.cross_origin) {
    // Both headers are needed for use from other origins: one lets scripts read the answer, the
    // other lets a page embed it.
    response.headers.push_back({"Access-Control-Allow-Origin", "*"});
    response.headers.push_back({"Cross-Origin-Resource-Policy", "cross-origin"});
  } else {
    response.headers.push_back({"Cross-Origin-Resource-Policy", "same-origin"});
  }
  response.headers.push_back({"X-Content-Type-Options", "nosniff"});
  response.headers.push_back({"ETag", asset.etag});
  if (!not_modified) response.body = std::string(asset.body);
  return response;
}

// Expects the path with /qb already removed, unlike the URL helpers below, which add it for use in
// pages.
std::optional<web_server::Response> serve_asset(const web_server::Request& request) {
  const Asset* asset = find_asset(request.path);
  if (!asset) return std::nullopt;
  return asset_response(*asset, request.header("If-None-Match"));
}

std::string theme_url() {
  return versioned(kThemePath);
}
std::string review_bridge_url() {
  return versioned(kReviewBridgePath);
}
std::string marked_url() {
  return "/qb" + std::string(kMarkedPath);
}
std::string dompurify_url() {
  return "/qb" + std::string(kDompurifyPath);
}
std::string markdown_css_url() {
  return "/qb" + std::string(kMarkdownCssPath);
}

}  // namespace qb::server::preview::pages::assets
