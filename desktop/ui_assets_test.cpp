/*
 * Tests the serving of the UI's files on a small hand-made table: path lookup, decoding, the
 * choice of encoding, ETag answers and the policy text, then the path rules and the router from
 * desktop/ui_server.h. The functions take the table as an argument, so no built UI is needed. The
 * sample texts come in pairs, plain and compressed, so a body can be compared with either form.
 * Only the router test starts a runtime, because its handler has to be awaited.
 */
#include "desktop/ui_assets.h"

#include <gtest/gtest.h>

#include "core/rt/runtime.h"
#include "desktop/ui_assets_test_support.h"
#include "desktop/ui_server.h"

namespace qb::desktop::ui {
namespace {

using namespace std::literals;
namespace web = server::web_server;

using namespace testing;

// The entries serve the different lookup steps: exact files, a page found by ".html", one found by
// its folder, and the index page. The svg entry reuses the script's stream because only its path
// is checked. "/broken.js" holds just the first four bytes of kIndexBrotli; the sv suffix matters
// there, since a plain C string would end at the zero byte.
const UiAsset kTable[] = {
    {"/assets/app-1a2b3c4d.js", "text/javascript; charset=utf-8", "\"js1\"", kScriptBrotli},
    {"/brand/quillbay-mark.svg", "image/svg+xml", "\"svg1\"", kScriptBrotli},
    {"/docs.html", "text/html; charset=utf-8", "\"docs\"", kIndexBrotli},
    {"/guide/index.html", "text/html; charset=utf-8", "\"guide\"", kIndexBrotli},
    {"/index.html", "text/html; charset=utf-8", "\"index1\"", kIndexBrotli},
    {"/broken.js", "text/javascript; charset=utf-8", "\"broken\"", "\x1b\x25\x00\xf8"sv},
};

// Leaves path unset, because serve_ui_path takes it as a separate argument; only the router test
// fills it in.
web::Request get(std::vector<http::Header> headers = {}, web::Method method = web::Method::Get) {
  web::Request r;
  r.method = method;
  r.headers = std::move(headers);
  return r;
}

TEST(UiAssets, RequestPathsFindTheirFileOrTheIndexPageAndFilesNeverFallBack) {
  // A null key means that no asset may be found. "/guide" is reached on the third try, after
  // "/guide" and "/guide.html" fail. "/assets/app-1a2b3c4d.js/" finds nothing because paths in the
  // file folders are matched before a trailing slash is dropped.
  const std::pair<std::string_view, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/onboarding", "/index.html"},
      {"/onboarding/", "/index.html"},
      {"/settings/profiles", "/index.html"},
      {"/index.html", "/index.html"},
      {"/docs", "/docs.html"},
      {"/docs/", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/assets/app-1a2b3c4d.js", "/assets/app-1a2b3c4d.js"},
      {"/brand/quillbay-mark.svg", "/brand/quillbay-mark.svg"},
      // A file that is not in the table is missing, not the index page.
      {"/assets/app-00000000.js", nullptr},
      {"/assets/", nullptr},
      {"/assets/../index.html", nullptr},
      {"/brand/cli-claude.svg", nullptr},
      {"/favicon.ico", nullptr},
      // Nothing outside the table is ever read: dot segments are plain text of a key.
      {"/../../etc/passwd", "/index.html"},
      {"/assets/app-1a2b3c4d.js/", nullptr},
  };
  for (const auto& [path, key] : cases) {
    const UiAsset* asset = lookup_ui_path(kTable, path);
    if (key == nullptr) {
      EXPECT_EQ(asset, nullptr) << path;
    } else {
      // Has to end the test on null, since the next line dereferences the asset.
      ASSERT_NE(asset, nullptr) << path;
      EXPECT_EQ(asset->path, key) << path;
    }
  }
  EXPECT_TRUE(has_index_page(kTable));
  EXPECT_FALSE(has_index_page({}));
  // With an empty table even the last resort, the index page, is missing.
  EXPECT_EQ(lookup_ui_path({}, "/"), nullptr);
}

TEST(UiAssets, BrotliDecodesWholeStreamsAndRefusesDamagedOnes) {
  EXPECT_EQ(brotli_decode(kIndexBrotli), kIndexText);
  EXPECT_EQ(brotli_decode(kScriptBrotli), kScriptText);
  // Ten bytes are a proper beginning, so this fails for lack of input and not for wrong data.
  EXPECT_FALSE(brotli_decode(kIndexBrotli.substr(0, 10)).has_value());
  // The stream itself decodes completely; the one byte left behind it is what makes the call fail.
  EXPECT_FALSE(brotli_decode(std::string(kScriptBrotli) + "x").has_value());
  EXPECT_FALSE(brotli_decode("not brotli at all").has_value());
}

TEST(UiAssets, BrotliIsSentOnlyWhenTheRequestAcceptsIt) {
  // "br;q=0.000" checks that a zero weight refuses however it is written, and "brotli" that a
  // longer name starting with the token is no match.
  const std::pair<const char*, bool> cases[] = {
      {"br", true},       {"gzip, deflate, br", true}, {"BR", true},
      {"br;q=0.5", true}, {"br; q=1", true},           {"gzip", false},
      {"br;q=0", false},  {"br;q=0.000", false},       {"brotli", false},
      {"", false},
  };
  for (const auto& [header, accepted] : cases) {
    EXPECT_EQ(accepts_brotli(get({{"Accept-Encoding", header}})), accepted) << header;
  }
  // A missing header counts as a refusal, so the file is sent decoded.
  EXPECT_FALSE(accepts_brotli(get()));
}

TEST(UiAssets, AnswersCarryTheStoredOrDecodedBytesAndTheSecurityHeaders) {
  const std::string csp = content_security_policy(4321, "");
  auto check_security = [&](const web::Response& r, std::string_view what) {
    EXPECT_EQ(r.header("Content-Security-Policy"), csp) << what;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << what;
  };

  // "/onboarding" is no key of the table, so the body, type and tag expected below are those of
  // "/index.html".
  auto br = serve_ui_path(kTable, get({{"Accept-Encoding", "gzip, br"}}), "/onboarding", csp);
  EXPECT_EQ(br.status, 200u);
  EXPECT_EQ(br.header("Content-Encoding"), "br");
  EXPECT_EQ(br.body, kIndexBrotli);
  EXPECT_EQ(br.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(br.header("ETag"), "\"index1\"");
  EXPECT_EQ(br.header("Vary"), "Accept-Encoding");
  check_security(br, "br");

  auto plain = serve_ui_path(kTable, get(), "/assets/app-1a2b3c4d.js", csp);
  EXPECT_EQ(plain.status, 200u);
  // The header must be absent here: with it, a browser would try to decompress plain text.
  EXPECT_FALSE(plain.header("Content-Encoding").has_value());
  EXPECT_EQ(plain.body, kScriptText);
  EXPECT_EQ(plain.header("Content-Type"), "text/javascript; charset=utf-8");
  check_security(plain, "identity");

  auto missing = serve_ui_path(kTable, get(), "/assets/gone.js", csp);
  EXPECT_EQ(missing.status, 404u);
  check_security(missing, "404");

  // "/" would find the index page, so the 405 shows that the method is checked first.
  auto post = serve_ui_path(kTable, get({}, web::Method::Post), "/", csp);
  EXPECT_EQ(post.status, 405u);
  check_security(post, "405");

  // Without Accept-Encoding the four-byte stream has to be decoded, which fails and gives the 500.
  auto broken = serve_ui_path(kTable, get(), "/broken.js", csp);
  EXPECT_EQ(broken.status, 500u);
  // The stored bytes pass through untouched when brotli is accepted.
  EXPECT_EQ(serve_ui_path(kTable, get({{"Accept-Encoding", "br"}}), "/broken.js", csp).status,
            200u);
}

TEST(UiAssets, ARequestNamingTheCurrentETagIsAnsweredNotModified) {
  // A list, the weak form and "*" all match. The unquoted index1 and the longer "index1-gzip" are
  // other tags, so they get the full answer.
  const std::pair<const char*, unsigned> cases[] = {
      {"\"index1\"", 304},      {"\"old\", \"index1\"", 304},
      {"W/\"index1\"", 304},    {"*", 304},
      {"\"old\"", 200},         {"index1", 200},
      {"\"index1-gzip\"", 200},
  };
  for (const auto& [tags, status] : cases) {
    // The policy is copied into the header as it stands, so any text will do here.
    auto r = serve_ui_path(kTable, get({{"If-None-Match", tags}}), "/", "csp");
    EXPECT_EQ(r.status, status) << tags;
    if (status == 304) {
      EXPECT_TRUE(r.body.empty()) << tags;
      EXPECT_EQ(r.header("ETag"), "\"index1\"") << tags;
      EXPECT_EQ(r.header("Content-Security-Policy"), "csp") << tags;
    }
  }
}

TEST(UiAssets, ThePolicyAdmitsOnlyThePagesOwnOriginAndTheReleaseAddress) {
  const std::string csp = content_security_policy(4321, "");
  for (auto part : {"default-src 'self'", "script-src 'self'", "style-src 'self'",
                    "frame-ancestors 'none'", "object-src 'none'", "base-uri 'none'"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  // The semicolon is part of the searched text: it proves that nothing follows the two websocket
  // addresses when no release origin is given.
  EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:4321 ws://localhost:4321;"),
            std::string::npos)
      << csp;
  // Covers 'unsafe-inline' and 'unsafe-eval' in any directive, since both contain this word.
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
  const std::string with_release = content_security_policy(80, "https://releases.example");
  EXPECT_NE(with_release.find("ws://localhost:80 https://releases.example;"), std::string::npos)
      << with_release;
}

TEST(UiAssets, ThePagesClaimEveryPathUnderTheMountThatNoOtherRouteTakes) {
  // Reserved names count as whole segments: "/qb/api" and what lies below it are refused, but
  // "/qb/apis" is a page. The mount works the same way, so "/qbx/" is outside it.
  const std::pair<const char*, bool> cases[] = {
      {"/qb", true},
      {"/qb/", true},
      {"/qb/onboarding", true},
      {"/qb/index.html", true},
      {"/qb/assets/index-x.js", true},
      {"/qb/settings/profiles", true},
      {"/qb/apis", true},
      {"/qb/api/settings", false},
      {"/qb/api", false},
      {"/qb/ws/chat", false},
      {"/qb/ui/get_app_info", false},
      {"/qb/ui/events", false},
      {"/qb/bridge/x/y", false},
      {"/qb/local-api/v1/models", false},
      {"/qb/local-agent/x", false},
      {"/qb/mcp", false},
      {"/", false},
      {"/favicon.ico", false},
      {"/qbx/", false},
  };
  for (const auto& [path, claimed] : cases) EXPECT_EQ(is_ui_page_path(path), claimed) << path;
}

TEST(UiAssets, ThePageRouterServesThePathBelowTheMount) {
  rt::Runtime runtime;
  // The router is given full paths and takes off the mount itself: "/qb/onboarding" is looked up
  // as "/onboarding", and "/qb" alone gives the index page.
  auto router = make_ui_page_router(kTable, 4321, "");
  auto answer = [&](std::string path) {
    // "identity" does not list br, so the bodies come decoded and can be compared with the plain
    // texts.
    web::Request r = get({{"Accept-Encoding", "identity"}});
    r.path = std::move(path);
    // block_on returns only when the handler is done, so the local request outlives its use.
    return runtime.block_on(router->handle(r));
  };
  const auto index = answer("/qb/onboarding");
  EXPECT_EQ(index.status, 200u);
  EXPECT_EQ(index.body, kIndexText);
  EXPECT_EQ(answer("/qb").body, kIndexText);
  EXPECT_EQ(answer("/qb/assets/app-1a2b3c4d.js").body, kScriptText);
  EXPECT_EQ(answer("/qb/assets/nothing.js").status, 404u);
  runtime.stop();
}

}  // namespace
}  // namespace qb::desktop::ui
