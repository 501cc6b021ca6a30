/*
 * Checks the asset table from outside: the headers and opening bytes of each entry, exact path
 * lookup, revalidation by ETag, the layout of the assembled review bridge and the URLs put into
 * pages. The expected paths and headers are mostly spelled out here rather than taken from the
 * constants, so a version change has to be made in both places.
 */
#include "server/preview/pages/assets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

namespace qb::server::preview::pages::assets {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Turns the headers into comparable pairs in their original order, so the comparison below also
// fails on an extra, missing or moved header.
Headers pairs(const web_server::Response& r) {
  Headers out;
  for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

TEST(PreviewAssets, ServesEachAssetWithItsTypeCachingAndOrigins) {
  const std::string js = "text/javascript; charset=utf-8";
  const std::string css = "text/css; charset=utf-8";
  const std::string immutable = "public, max-age=31536000, immutable";
  // The starts_with text shows that the path is tied to the right embedded file and not merely to
  // some body.
  const struct {
    std::string_view path;
    std::string type, cache;
    bool cross_origin;
    std::string_view starts_with;
  } cases[] = {
      {"/preview/assets/marked-15.0.12.min.js", js, immutable, false, "/**\n * marked v15.0.12"},
      {"/preview/assets/dompurify-3.4.12.min.js", js, immutable, false,
       "/*! @license DOMPurify 3.4.12"},
      {"/preview/assets/github-markdown-light-5.9.0.css", css, immutable, false,
       "/*light */\n.markdown-body {"},
      {"/preview/assets/theme-0.7.25.css", css, "no-cache", false,
       "/* Shared color and radius tokens for Web, Desktop, and Preview surfaces. */\n:root {"},
      {"/preview/assets/review-bridge-0.7.25.js", js, "no-cache", true, "(() => {\n"},
  };
  // 64 lowercase hex digits are the 32 bytes of a SHA-256; the quotes belong to the tag.
  const std::regex etag("^\"[0-9a-f]{64}\"$");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Asset* asset = find_asset(c.path);
    ASSERT_NE(asset, nullptr);
    const auto response = asset_response(*asset, std::nullopt);
    EXPECT_EQ(response.status, 200u);
    EXPECT_TRUE(response.body.starts_with(c.starts_with)) << response.body.substr(0, 80);
    ASSERT_TRUE(std::regex_match(asset->etag, etag));
    Headers expected{{"Content-Type", c.type}, {"Cache-Control", c.cache}};
    // The bridge is the one entry open to other origins, and so the one with two origin headers
    // instead of one.
    if (c.cross_origin) {
      expected.emplace_back("Access-Control-Allow-Origin", "*");
      expected.emplace_back("Cross-Origin-Resource-Policy", "cross-origin");
    } else {
      expected.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
    }
    expected.emplace_back("X-Content-Type-Options", "nosniff");
    expected.emplace_back("ETag", asset->etag);
    EXPECT_EQ(pairs(response), expected);
  }
}

TEST(PreviewAssets, UnknownPathsAreNotAssets) {
  // Lookup compares the whole path, so another version, an unresolved "..", an extra folder, a
  // trailing slash or a missing prefix all find nothing.
  for (std::string_view path : {"/preview/assets/marked.min.js", "/preview/assets/theme-0.7.24.css",
                                "/preview/assets/", "/preview/assets/../assets/theme-0.7.25.css",
                                "/preview/assets/vendor/marked-15.0.12.min.js",
                                "/preview/assets/theme-0.7.25.css/", "/assets/theme-0.7.25.css"}) {
    EXPECT_EQ(find_asset(path), nullptr) << path;
  }
}

TEST(PreviewAssets, RevalidationAnswersNotModified) {
  const Asset* asset = find_asset(kThemePath);
  ASSERT_NE(asset, nullptr);
  const std::string tag = asset->etag;
  // The tag is 66 characters long with its quotes, so substr(1, 64) leaves the bare digits, which
  // must not match. An empty header names no tag and gets the full answer.
  const struct {
    std::string if_none_match;
    unsigned status;
  } cases[] = {
      {tag, 304}, {"W/" + tag, 304},  {"\"other\", " + tag, 304},
      {"*", 304}, {"\"other\"", 200}, {tag.substr(1, 64), 200},  // unquoted is another tag
      {"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    const auto response = asset_response(*asset, c.if_none_match);
    EXPECT_EQ(response.status, c.status);
    // A 304 repeats the tag but carries neither a body nor a type for one.
    if (c.status == 304) {
      EXPECT_TRUE(response.body.empty());
      EXPECT_EQ(response.header("ETag"), tag);
      EXPECT_EQ(response.header("Content-Type"), std::nullopt);
    } else {
      EXPECT_EQ(response.body, asset->body);
    }
  }
  web_server::Request request;
  request.path = std::string(kThemePath);
  // The lowercase name shows that the header lookup ignores case.
  request.headers.push_back({"if-none-match", tag});
  auto served = serve_asset(request);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 304u);
  // The header is still set, so this also shows that a matching tag does not help an unknown path.
  request.path = "/preview/assets/nothing.js";
  EXPECT_FALSE(serve_asset(request));
}

TEST(PreviewAssets, ReviewBridgeKeepsTheScreenshotLibraryPrivate) {
  const Asset* bridge = find_asset(kReviewBridgePath);
  ASSERT_NE(bridge, nullptr);
  const std::string_view body = bridge->body;
  // The five finds mark the stages of the script: the page's own global is saved, the library is
  // loaded, the global is put back, then come the region picker and the bridge proper.
  const auto saved = body.find("Object.getOwnPropertyDescriptor(window, \"html2canvas\")");
  const auto library = body.find("html2canvas-pro 1.6.6");
  const auto restored = body.find("Object.defineProperty(window, \"html2canvas\"");
  const auto picker = body.find("function createPreviewRegionPicker(");
  const auto proper = body.find("\n(function () {\n  \"use strict\";");
  // Presence is asserted before the order because npos is the largest value: a missing last marker
  // would otherwise pass as coming after all the others.
  ASSERT_NE(saved, std::string_view::npos);
  ASSERT_NE(library, std::string_view::npos);
  ASSERT_NE(restored, std::string_view::npos);
  ASSERT_NE(picker, std::string_view::npos);
  ASSERT_NE(proper, std::string_view::npos);
  EXPECT_LT(saved, library);
  EXPECT_LT(library, restored);
  EXPECT_LT(restored, picker);
  EXPECT_LT(picker, proper);
  // The first "})();" ends bridge.js and the second closes the scope that open.js began around
  // everything.
  EXPECT_TRUE(body.ends_with("})();\n\n})();"));
  EXPECT_NE(body.find("\"qb-preview-review\""), std::string_view::npos);
}

TEST(PreviewAssets, VersionedUrlsCarryTheProcessId) {
  // The test runs in the same process as the URL helpers, so both see the same id. The pinned
  // assets below must come without a query.
  const std::string v = "?v=" + std::to_string(::getpid());
  EXPECT_EQ(theme_url(), "/qb/preview/assets/theme-0.7.25.css" + v);
  EXPECT_EQ(review_bridge_url(), "/qb/preview/assets/review-bridge-0.7.25.js" + v);
  EXPECT_EQ(marked_url(), "/qb/preview/assets/marked-15.0.12.min.js");
  EXPECT_EQ(dompurify_url(), "/qb/preview/assets/dompurify-3.4.12.min.js");
}

}  // namespace
}  // namespace qb::server::preview::pages::assets
