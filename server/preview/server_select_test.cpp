/*
 * Checks the selection cookie and the proxy listener's decisions without a real dev server. The
 * first tests call owner_signature and select_preview directly against a fixture registry.
 * ProxyListenerTest sends requests through proxy_request with a fake forwarder that logs each
 * call, so a test sees both the answer and whether anything was forwarded. The last test covers
 * the redirect by which the owner receives the cookie.
 */
#include "server/preview/server_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/util/sha256.h"
#include "server/preview/preview_test_support.h"

namespace qb::server::preview {
namespace {

using namespace std::chrono_literals;
using testing::browser_request;
using testing::kApiToken;
using testing::set_cookies;
using web_server::Method;

TEST(PreviewServerSelection, TheOwnerFormIsAnHmacOfTheSlugUnderTheToken) {
  const std::string sig = owner_signature("demo", kApiToken);
  EXPECT_EQ(sig, util::hmac_sha256_hex(kApiToken, "demo"));
  EXPECT_EQ(sig.size(), 64u);
  // The signature must change with either input: another token here, another slug on the next
  // line.
  EXPECT_NE(sig, owner_signature("demo", std::string(64, 'b')));
  EXPECT_NE(sig, owner_signature("demo2", kApiToken));
}

TEST(PreviewServerSelection, CookieForms) {
  testing::SiteFixture f;
  const auto server = f.server(5173);
  const auto file = f.file("/ws/a.md");
  const std::string cookie = f.share_cookie_value(server.slug);
  const std::string sig = owner_signature(server.slug, kApiToken);
  std::string upper = sig;
  // Leaves the decimal digits alone and raises a to f, giving the same signature in another
  // spelling.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    std::string name;
    std::string value;
    std::optional<bool> shared;  // none: nothing selected
  };
  // Each refused row fails at another step. "63 digits" drops the signature's first digit and
  // fails the length test; "no dot" finds no separator; the file preview carries a valid signature
  // and a real slug, and is refused only because its target is not a server.
  const Case cases[] = {
      {"owner form", server.slug + "." + sig, false},
      {"upper-case digits", server.slug + "." + upper, false},
      {"63 digits", server.slug + "." + sig.substr(1), std::nullopt},
      {"signed with another token",
       server.slug + "." + owner_signature(server.slug, std::string(64, 'b')), std::nullopt},
      {"no dot", server.slug + sig, std::nullopt},
      {"file preview", file.slug + "." + owner_signature(file.slug, kApiToken), std::nullopt},
      {"share form", "share:" + server.share_id + ":" + cookie, true},
      {"share form, wrong cookie", "share:" + server.share_id + ":x" + cookie, std::nullopt},
      {"share form without its second colon", "share:" + server.share_id, std::nullopt},
      {"share form of a file", "share:" + file.share_id + ":" + f.share_cookie_value(file.slug),
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto selected = select_preview(f.registry, c.value, kApiToken);
    // Compared as an optional, so that "nothing selected" and "selected, not shared" stay
    // distinct; a plain bool would merge them.
    EXPECT_EQ(selected ? std::optional<bool>(selected->shared) : std::nullopt, c.shared) << c.name;
  }
  // A removed preview and an expired share select nothing.
  f.now += 601s;
  // The same cookie was accepted in the table above, so only the passed time can make it fail.
  EXPECT_FALSE(select_preview(f.registry, "share:" + server.share_id + ":" + cookie, kApiToken));
  // The owner form carries no time, and the preview outlives its share.
  EXPECT_TRUE(select_preview(f.registry, server.slug + "." + sig, kApiToken));
  ASSERT_TRUE(f.registry.remove_preview(server.slug));
  // The signature still verifies after the removal; it is the registry lookup that now finds
  // nothing.
  EXPECT_FALSE(select_preview(f.registry, server.slug + "." + sig, kApiToken));
}

// Runs proxy_request as the listener would, with a forwarder that writes one line for each call,
// such as "owner POST /app.js". Its closures capture this, so they are valid only within the
// fixture's life.
struct ProxyListenerTest : ::testing::Test {
  testing::SiteFixture f;
  std::vector<std::string> forwarded;
  ProxyForwarder forwarder{
      .forward = [this](const ServerPreviewSelection& s,
                        web_server::Request& r) -> boost::asio::awaitable<web_server::Response> {
        forwarded.push_back(std::string(s.shared ? "shared " : "owner ") +
                            std::string(web_server::method_text(r.method)) + " " + r.path);
        auto out = web_server::text_response(200, "upstream");
        // A caching header from upstream, there so that a test can see it replaced by "no-store".
        out.set_header("Cache-Control", "max-age=60");
        co_return out;
      },
      .forward_websocket = [this](const ServerPreviewSelection&, web_server::Request& r)
          -> boost::asio::awaitable<web_server::WsAnswer> {
        forwarded.push_back("ws " + r.path);
        // Answers with a plain response, which is enough to show that the call arrived and needs
        // no open websocket.
        co_return web_server::WsAnswer(web_server::empty_response(502));
      }};

  // Fills in by hand what proxy_request reads, the API token included. The path serves as target
  // too, so pass it without a query.
  web_server::WsAnswer send(std::string path, std::vector<http::Header> headers,
                            Method method = Method::Get, bool upgrade = false) {
    web_server::Request request;
    request.method = method;
    request.target = path;
    request.path = path;
    request.headers = std::move(headers);
    request.auth.api_token = kApiToken;
    return f.runtime.block_on(proxy_request(f.site, forwarder, request, upgrade));
  }
  web_server::Response plain(std::string path, std::vector<http::Header> headers,
                             Method method = Method::Get) {
    // std::get throws if the answer is a websocket, so a wrong kind of answer fails the test.
    return std::get<web_server::Response>(send(std::move(path), std::move(headers), method));
  }
};

TEST_F(ProxyListenerTest, RequestsWithoutASelectionGoToTheWebUi) {
  const auto server = f.server(5173);
  const std::string owner =
      "qb_preview_server=" + server.slug + "." + owner_signature(server.slug, kApiToken);
  struct Case {
    std::string name;
    std::string path;
    std::vector<http::Header> headers;
    unsigned status;
    std::string location;
  };
  // "The mount" and "service worker" bring a valid owner cookie, which shows that these checks win
  // over a good selection. "nope" has no dot and no "share:" in front, so it selects nothing and
  // gets the clearing redirect.
  const Case cases[] = {
      {"no cookie", "/", {}, 307, "http://127.0.0.1:12358/qb/"},
      {"the mount", "/qb", {{"Cookie", owner}}, 307, "http://127.0.0.1:12358/qb/"},
      {"service worker",
       "/sw.js",
       {{"Cookie", owner}, {"Sec-Fetch-Dest", "serviceworker"}},
       403,
       ""},
      {"bad cookie",
       "/",
       {{"Cookie", "qb_preview_server=nope"}},
       302,
       "http://127.0.0.1:12358/qb/"},
  };
  for (const auto& c : cases) {
    const auto out = plain(c.path, c.headers);
    EXPECT_EQ(out.status, c.status) << c.name;
    // value_or turns a missing header into the empty string, which is how the 403 row says that no
    // Location is expected.
    EXPECT_EQ(out.header("Location").value_or(""), c.location) << c.name;
    EXPECT_EQ(out.header("Cache-Control"), "no-store") << c.name;
  }
  EXPECT_EQ(set_cookies(plain("/", {{"Cookie", "qb_preview_server=nope"}})),
            std::vector<std::string>{
                "qb_preview_server=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict"});
  // None of the requests above may have reached the forwarder.
  EXPECT_TRUE(forwarded.empty());
}

TEST_F(ProxyListenerTest, OwnerAndSharedModes) {
  const auto server = f.server(5173);
  const std::string owner =
      "qb_preview_server=" + server.slug + "." + owner_signature(server.slug, kApiToken);
  const std::string shared =
      "qb_preview_server=share:" + server.share_id + ":" + f.share_cookie_value(server.slug);

  // A POST, because the owner's mode has no limit on methods, unlike the shared one below.
  const auto got = plain("/app.js", {{"Cookie", owner}}, Method::Post);
  EXPECT_EQ(got.body, "upstream");
  EXPECT_EQ(got.header("Cache-Control"), "no-store");
  (void)send("/socket", {{"Cookie", owner}}, Method::Get, true);
  (void)plain("/", {{"Cookie", shared}}, Method::Head);

  const auto post = plain("/form", {{"Cookie", shared}}, Method::Post);
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "Quillbay shared Server Preview only supports GET and HEAD requests.");
  // The refusal is bare text in the body, with no type declared for it.
  EXPECT_FALSE(post.header("Content-Type"));
  const auto ws = send("/socket", {{"Cookie", shared}}, Method::Get, true);
  EXPECT_EQ(std::get<web_server::Response>(ws).status, 501u);
  // Here the upgrade flag is false and only the header asks for it; the shared mode refuses that
  // as well.
  EXPECT_EQ(plain("/x", {{"Cookie", shared}, {"Upgrade", "websocket"}}).status, 501u);

  // Three calls in the order sent. The shared POST and both shared upgrades left no line, so they
  // were refused before forwarding.
  EXPECT_EQ(forwarded,
            (std::vector<std::string>{"owner POST /app.js", "ws /socket", "shared HEAD /"}));
}

TEST(PreviewServerSelection, TheOwnersRedirectGoesToTheProxyUnderTheSameHostName) {
  testing::SiteFixture f;
  // The request names "localhost:12359"; the redirect must keep "localhost" and change only the
  // port to the proxy's 12360, or the browser would not send the cookie along.
  const auto out = server_preview_redirect(
      f.site, browser_request("/qb/preview/u/demo/content", {{"Host", "localhost:12359"}}), "demo");
  EXPECT_EQ(out.status, 302u);
  EXPECT_EQ(out.header("Location"), "http://localhost:12360/");
  EXPECT_EQ(set_cookies(out), std::vector<std::string>{"qb_preview_server=demo." +
                                                       owner_signature("demo", kApiToken) +
                                                       "; Path=/; Secure; HttpOnly; "
                                                       "SameSite=Strict"});
  auto no_token = browser_request("/qb/preview/u/demo/content");
  // With no token there is nothing to sign with, so the answer is 401 and not a redirect.
  no_token.auth.api_token.clear();
  EXPECT_EQ(server_preview_redirect(f.site, no_token, "demo").status, 401u);
}

}  // namespace
}  // namespace qb::server::preview
