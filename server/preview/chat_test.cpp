/*
 * Checks the refusals a chat upgrade can meet before a socket exists. The first test calls
 * check_access directly with combinations of Origin, owner cookie and slug; the second drives
 * handle_upgrade to its end on the fixture's runtime, past admission, to a conversation that
 * cannot be opened.
 */
#include "server/preview/chat.h"

#include <gtest/gtest.h>

#include "server/preview/preview_test_support.h"

namespace qb::server::preview::chat {
namespace {

using testing::browser_request;

TEST(PreviewChat, AdmissionLooksAtTheOriginThenTheOwnerThenThePreview) {
  testing::SiteFixture f;
  const auto reg = f.server(5173);
  const auto owner = testing::owner_cookie();
  // A loopback host with a port other than the pages', so it is the port that gets this Origin
  // refused.
  const http::Header foreign{"Origin", "http://127.0.0.1:12360"};
  struct Case {
    std::string name;
    std::string slug;
    std::vector<http::Header> headers;
    unsigned status;  // 0: admitted
    std::string body;
  };
  // Several cases fail more than one check at once, which proves the order: the first is wrong in
  // all three respects and still gets 403, and an unknown slug without a credential gets 401, not
  // 404.
  const Case cases[] = {
      {"foreign page, no owner, unknown slug",
       "unknown",
       {foreign},
       403,
       "Preview chat origin is not allowed."},
      {"foreign page with the owner's session",
       reg.slug,
       {foreign, owner},
       403,
       "Preview chat origin is not allowed."},
      {"the pages' origin without a credential",
       reg.slug,
       {testing::pages_origin()},
       401,
       "Preview owner access is required."},
      {"no Origin, no credential", "unknown", {}, 401, "Preview owner access is required."},
      {"owner, unknown slug",
       "unknown",
       {owner, testing::pages_origin()},
       404,
       "Preview not found or expired."},
      {"owner from the pages' origin", reg.slug, {owner, testing::pages_origin()}, 0, ""},
      {"owner without an Origin", reg.slug, {owner}, 0, ""},
  };
  for (const auto& c : cases) {
    // The path is the same in each case, because check_access takes the slug as an argument and
    // does not read it from the request.
    auto admitted =
        check_access(f.site, browser_request("/qb/preview/u/x/chat", c.headers), c.slug);
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<RouteKey>(admitted)) << c.name;
      const auto& route = std::get<RouteKey>(admitted);
      EXPECT_EQ(route,
                (RouteKey{"web", "web", "ws_preview_" + reg.slug, std::nullopt, std::nullopt}));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<web_server::Response>(admitted)) << c.name;
    const auto& refused = std::get<web_server::Response>(admitted);
    EXPECT_EQ(refused.status, c.status) << c.name;
    EXPECT_EQ(refused.body, c.body) << c.name;
  }
}

TEST(PreviewChat, APreviewWhoseConversationCannotOpenGetsNoSocket) {
  testing::SiteFixture f;
  const auto reg = f.server(5173);
  auto request = browser_request("/qb/preview/u/" + reg.slug + "/chat",
                                 {testing::owner_cookie(), testing::pages_origin()});
  // No router runs in this test, so the path parameter that handle_upgrade reads is filled in by
  // hand.
  request.params.emplace("slug", reg.slug);
  const auto answer = f.runtime.block_on(handle_upgrade(f.site, request));
  ASSERT_TRUE(std::holds_alternative<web_server::Response>(answer));
  const auto& refused = std::get<web_server::Response>(answer);
  // The request passes admission, so the 409 comes from the conversation step, not from an access
  // refusal.
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body,
            "Preview conversation is unavailable. Recreate this Preview from the current task.");
}

}  // namespace
}  // namespace qb::server::preview::chat
