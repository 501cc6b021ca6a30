/*
 * Drives the owner routes through a fixture, calling the handlers directly instead of through a
 * listener. The bootstrap test works on plain summaries, while the route tests share one fixture
 * that holds the registered previews and an initially empty web folder. Together they pin who is
 * let in, what a refused caller can learn, and how a server preview's content depends on whether
 * the request came through a tunnel.
 */
#include "server/preview/owner.h"

#include <gtest/gtest.h>

#include "core/json/parse.h"
#include "core/testing/temp_dir.h"
#include "server/preview/preview_test_support.h"
#include "server/preview/server_select.h"

namespace qb::server::preview {
namespace {

using namespace std::chrono_literals;
using testing::browser_request;
using testing::owner_cookie;
using testing::set_cookies;

// The port alone decides the kind: with one the summary is a "server" preview, without one a
// "file" preview.
previews::PreviewSummary summary(std::string slug, std::string workspace, std::uint64_t created,
                                 std::optional<std::uint16_t> port = std::nullopt) {
  previews::PreviewSummary out;
  out.slug = std::move(slug);
  out.title = "T";
  out.workspace = std::move(workspace);
  out.kind = port ? "server" : "file";
  out.port = port;
  out.created_at_ms = created;
  return out;
}

TEST(PreviewBootstrap, OrderAndSources) {
  // Shuffled on purpose so that each sort rule shows: "/w" comes before its child "/w/x", a-early
  // (10) before a-late (30) although listed after it, and same-1 and same-2 tie at 5, so they must
  // keep their list order.
  const std::vector<previews::PreviewSummary> list = {
      summary("b-new", "C:\\b", 1),    summary("a-late", "C:\\a", 30, 5173),
      summary("a-early", "C:\\a", 10), summary("same-1", "/w", 5),
      summary("same-2", "/w", 5),      summary("nested", "/w/x", 1),
  };
  const auto body = bootstrap_body("same-2", list, std::string("localhost"));
  EXPECT_EQ(body["selectedSlug"], "same-2");
  std::vector<std::string> order;
  for (const auto& item : body["previews"]) order.push_back(item["slug"]);
  EXPECT_EQ(order,
            (std::vector<std::string>{"same-1", "same-2", "nested", "a-early", "a-late", "b-new"}));
  // Comparing the compact text pins the member order and the absence of further members as well as
  // the values.
  EXPECT_EQ(json::to_compact(body["previews"][4]),
            R"({"slug":"a-late","title":"T","workspace":"C:\\a","kind":"server",)"
            R"("src":"http://localhost:5173/"})");
  EXPECT_EQ(body["previews"][3]["src"], "/qb/preview/u/a-early/content");
  // Without a loopback host (a request through a tunnel) a server preview loads from the content
  // route too.
  EXPECT_EQ(bootstrap_body("x", list, std::nullopt)["previews"][4]["src"],
            "/qb/preview/u/a-late/content");
}

struct OwnerRoutesTest : ::testing::Test {
  testing::SiteFixture f;
  qb::testing::TempDir dist;

  // The folder has no index.html yet, so the page route fails until a test writes one.
  OwnerRoutesTest() { f.site.state.web_dist = dist.path(); }

  // No router runs here, so the slug is put into the params by hand; the tail only changes the
  // request path.
  web_server::Response call(auto handler, const std::string& slug, std::string tail,
                            std::vector<http::Header> headers) {
    auto request = browser_request("/qb/preview/u/" + slug + tail, std::move(headers));
    request.params.emplace("slug", slug);
    return f.run(handler, std::move(request));
  }
};

TEST_F(OwnerRoutesTest, CallersWhoAreNotTheOwnerAreSentAwayWhetherOrNotTheSlugExists) {
  const auto reg = f.server(5173);
  // A known and an unknown slug must get the same answers, or a stranger could find out which
  // previews exist.
  for (const std::string& slug : {reg.slug, std::string("unknown")}) {
    const auto page = call(handle_page, slug, "", {});
    EXPECT_EQ(page.status, 302u);
    EXPECT_EQ(page.header("Location"),
              "http://127.0.0.1:12358/qb/?next=%2Fqb%2Fpreview%2Fu%2F" + slug);
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    // The way back after signing in leads to the preview page, not to the bare content address
    // that was asked for.
    const auto content = call(handle_content, slug, "/content", {});
    EXPECT_EQ(content.header("Location"),
              "http://127.0.0.1:12358/qb/?next=%2Fqb%2Fpreview%2Fu%2F" + slug);
    // The bootstrap answers with a plain 401 instead of a redirect to the sign-in page.
    const auto boot = call(handle_bootstrap, slug, "/bootstrap", {});
    EXPECT_EQ(boot.status, 401u);
    EXPECT_TRUE(boot.body.empty());
  }
  // A foreign page is refused before its credential is looked at.
  const auto owner = owner_cookie();
  // The cookie is valid, so only the Origin can cause the 403. Port 12360 is also where a remote
  // owner is sent for proxied content, so a proxied page cannot use the owner's routes.
  for (auto handler : {handle_page, handle_bootstrap, handle_content}) {
    EXPECT_EQ(call(handler, reg.slug, "", {owner, {"Origin", "http://127.0.0.1:12360"}}).status,
              403u);
  }
}

TEST_F(OwnerRoutesTest, TheOwnersPageBootstrapAndContent) {
  const auto server = f.server(5173);
  const auto file = f.file("/ws/README.md");
  const auto owner = owner_cookie();

  EXPECT_EQ(call(handle_page, "unknown", "", {owner}).body, "Preview not found or expired.");
  // Must run before index.html is written below, since the missing file is what makes this a 500.
  const auto missing = call(handle_page, server.slug, "", {owner});
  EXPECT_EQ(missing.status, 500u);
  EXPECT_TRUE(missing.body.starts_with("Failed to load Preview app: ")) << missing.body;
  EXPECT_EQ(missing.header("Cache-Control"), "no-store");

  dist.file("index.html", "<html>");
  const auto page = call(handle_page, server.slug, "", {owner, {"Host", "localhost:12359"}});
  // The body holds the file just written, a 2 that agrees with the two registered previews, and
  // the Host name without its port.
  EXPECT_EQ(page.body, "<html>|2|localhost");
  EXPECT_TRUE(set_cookies(page).empty());  // the session that let the owner in stays

  const auto boot =
      call(handle_bootstrap, file.slug, "/bootstrap", {owner, testing::pages_origin()});
  EXPECT_EQ(boot.status, 200u);
  EXPECT_EQ(boot.header("Content-Type"), "application/json");
  const auto parsed = json::parse(boot.body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["selectedSlug"], file.slug);
  // The slug only selects a preview; the list still holds both.
  EXPECT_EQ((*parsed)["previews"].size(), 2u);
  EXPECT_EQ(call(handle_bootstrap, "unknown", "/bootstrap", {owner}).status, 404u);

  EXPECT_EQ(call(handle_content, file.slug, "/content", {owner}).body, "owner");
  // One entry shows that the page and bootstrap calls above rendered no content.
  EXPECT_EQ(f.rendered, std::vector<std::string>{"owner /ws/README.md"});
  const auto local = call(handle_content, server.slug, "/content", {owner});
  EXPECT_EQ(local.status, 400u);
  EXPECT_EQ(local.body, "Live server previews load directly from their local origin.");
  // Through a tunnel the owner is sent to the proxy with the owner-form cookie.
  const auto remote =
      call(handle_content, server.slug, "/content", {owner, {"X-Forwarded-For", "203.0.113.9"}});
  EXPECT_EQ(remote.status, 302u);
  EXPECT_EQ(remote.header("Location"), "http://127.0.0.1:12360/");
  EXPECT_EQ(remote.header("Cache-Control"), "no-store");
  ASSERT_EQ(set_cookies(remote).size(), 1u);
  // Only the start is compared: the slug, a dot and the signature made from the slug and the API
  // token.
  EXPECT_TRUE(set_cookies(remote)[0].starts_with("qb_preview_server=" + server.slug + "." +
                                                 owner_signature(server.slug, testing::kApiToken)));
}

}  // namespace
}  // namespace qb::server::preview
