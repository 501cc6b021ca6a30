/*
 * Calls the preview pages' router directly, without a listener, and checks which paths and methods
 * it answers and how a ticket becomes an owner session. Every request goes through the fixture's
 * get helper, which runs the router's coroutine to its end on the test runtime. Registry, ticket
 * store and clock belong to the shared site fixture, so a test can issue a ticket and move time
 * between two requests.
 */
#include "server/preview/router.h"

#include <gtest/gtest.h>

#include "server/preview/preview_test_support.h"

namespace qb::server::preview {
namespace {

using testing::browser_request;
using testing::set_cookies;
using web_server::Method;

struct PagesRouterTest : ::testing::Test {
  testing::SiteFixture f;
  std::shared_ptr<web_server::RequestRouter> router = make_pages_router(f.site);

  // Splits the target as the router expects it: "/qb/preview/u/x?ticket=t" gives the path
  // "/qb/preview/u/x", while the query stays in the target. Without a "?" the whole target is the
  // path.
  web_server::Response get(const std::string& target, std::vector<http::Header> headers = {},
                           Method method = Method::Get) {
    auto request = browser_request(target, std::move(headers), method);
    request.path = target.substr(0, target.find('?'));  // the listener keeps the mount
    return f.runtime.block_on(router->handle(request));
  }
};

TEST_F(PagesRouterTest, ServesNothingButThePreviewPages) {
  const auto reg = f.server(5173);
  // Sent with each of these paths, so that every 404 means the route is absent and not that
  // credentials were lacking.
  const auto api = "Bearer " + testing::kApiToken;
  for (const std::string target :
       {"/qb/api/settings", "/qb/api/previews", "/qb/ws/chat", "/qb/bridge/v1/models",
        "/qb/local-api/v1/models", "/qb/mcp", "/qb/", "/", "/index.html", "/qb/preview/x"}) {
    EXPECT_EQ(get(target, {{"Authorization", api}}).status, 404u) << target;
  }
  EXPECT_EQ(get("/qb/preview/s/" + reg.share_id, {}, Method::Put).status, 405u);
  EXPECT_EQ(get("/qb/preview/s/" + reg.share_id, {}, Method::Delete).header("Allow"),
            "GET,HEAD,POST");
  EXPECT_EQ(get("/qb/preview/s/" + reg.share_id, {}, Method::Head).status, 200u);
  EXPECT_EQ(get("/qb/preview/u/" + reg.slug + "/bootstrap", {}, Method::Post).status, 405u);
  // The upload route admits only the owner from the pages' origin.
  EXPECT_EQ(get("/qb/preview/u/" + reg.slug + "/chat/uploads", {}, Method::Post).status, 401u);
  EXPECT_EQ(get("/qb/preview/u/" + reg.slug + "/chat/uploads",
                {testing::owner_cookie(), {"Origin", "http://127.0.0.1:12360"}}, Method::Post)
                .status,
            401u);
}

TEST_F(PagesRouterTest, ATicketIsTradedOnceForAnOwnerSession) {
  const auto reg = f.server(5173);
  const std::string page = "/qb/preview/u/" + reg.slug;
  const auto ticket = f.ticket_store.issue();
  ASSERT_TRUE(ticket);

  const auto traded = get(page + "/bootstrap?a=1&ticket=" + *ticket);
  EXPECT_EQ(traded.status, 302u);
  EXPECT_EQ(traded.header("Location"), page + "/bootstrap?a=1");
  EXPECT_EQ(traded.header("Cache-Control"), "no-store");
  const auto cookies = set_cookies(traded);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(cookies[0].starts_with("qb_owner="));
  EXPECT_TRUE(cookies[0].ends_with("; Path=/qb/; Secure; HttpOnly; SameSite=Strict"));
  // Keeps only "qb_owner=<value>", the part a browser sends back; the attributes after the first
  // ";" never return.
  const std::string session = cookies[0].substr(0, cookies[0].find(';'));

  // The trade alone opens nothing: the request must bring the new cookie.
  EXPECT_EQ(get(page + "/bootstrap").status, 401u);
  EXPECT_EQ(get(page + "/bootstrap", {{"Cookie", session}}).status, 200u);

  // A spent, expired or made-up ticket is still taken out of the address, without a session.
  const auto late = f.ticket_store.issue();
  // Moves the clock by exactly one lifetime, at which point a ticket already counts as expired.
  f.now += kTicketLifetime;
  for (const std::string& used : {*ticket, *late, std::string("forged")}) {
    const auto again = get(page + "?ticket=" + used);
    EXPECT_EQ(again.status, 302u);
    EXPECT_EQ(again.header("Location"), page);
    EXPECT_TRUE(set_cookies(again).empty());
  }
}

}  // namespace
}  // namespace qb::server::preview
