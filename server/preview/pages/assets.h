#pragma once

// The static files of the preview pages under /qb/preview/assets: the pinned Markdown renderer
// and HTML sanitiser, the Markdown stylesheet, the shared theme and the review bridge. All are
// compiled into the program; nothing is fetched from elsewhere. Every answer carries a strong
// ETag, and a matching If-None-Match is answered with 304.

#include <optional>
#include <string>
#include <string_view>

#include "server/web_server/http.h"

namespace qb::server::preview::pages::assets {

// Paths below the /qb mount.
inline constexpr std::string_view kMarkedPath = "/preview/assets/marked-15.0.12.min.js";
inline constexpr std::string_view kDompurifyPath = "/preview/assets/dompurify-3.4.12.min.js";
inline constexpr std::string_view kMarkdownCssPath =
    "/preview/assets/github-markdown-light-5.9.0.css";
inline constexpr std::string_view kThemePath = "/preview/assets/theme-0.7.25.css";
inline constexpr std::string_view kReviewBridgePath = "/preview/assets/review-bridge-0.7.25.js";

struct Asset {
  std::string_view path;
  std::string_view content_type;
  std::string_view cache_control;
  // Loadable from any origin (the review bridge runs inside dev server pages).
  bool cross_origin = false;
  std::string_view body;
  // A strong validator: the quoted SHA-256 of the body, in hexadecimal.
  std::string etag;
};

// The asset served at `path` (below /qb, query left off), or nothing.
const Asset* find_asset(std::string_view path);

// The answer for `asset`: 200 with the body, or 304 without it when `if_none_match` (the
// request's If-None-Match header) names the asset's ETag or is "*".
web_server::Response asset_response(const Asset& asset,
                                    std::optional<std::string_view> if_none_match);

// The answer for a GET of `path` below /qb, or nothing when no asset lives there.
std::optional<web_server::Response> serve_asset(const web_server::Request& request);

// "/qb" + the asset's path + "?v=" + the process id: a new start makes browsers fetch the
// no-cache assets again while the versioned path stays.
std::string theme_url();
std::string review_bridge_url();
// The pinned assets never change under their path and need no query.
std::string marked_url();
std::string dompurify_url();
std::string markdown_css_url();

}  // namespace qb::server::preview::pages::assets
