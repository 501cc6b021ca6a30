/*
 * Tests the preview list and delete handlers against the process-wide PreviewRegistry, which the
 * tests fill directly. The fixture empties it after each test, so a test may assume that it starts
 * without previews. Most expected bodies are compared as exact text, so field order and null
 * values are checked too.
 */
#include "server/api/previews.h"

#include <gtest/gtest.h>

#include "core/json/parse.h"
#include "core/previews/store.h"
#include "server/api/answers_test_support.h"

namespace qb::server::api::previews {
namespace {

using ::qb::previews::FileTarget;
using ::qb::previews::PreviewRegistry;
using ::qb::previews::ServerTarget;

class PreviewsApi : public testing::HandlerTest {
 protected:
  // Runs even after a failed assertion, so leftovers do not reach the next test.
  ~PreviewsApi() override { PreviewRegistry::global().clear(); }
};

TEST_F(PreviewsApi, EmptyListIsNotCached) {
  const auto answer = call(list_previews);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"previews":[],"tunnel_url":null})");
  EXPECT_EQ(answer.header("cache-control"), "no-store");
  EXPECT_EQ(answer.header("content-type"), "application/json");
}

TEST_F(PreviewsApi, ListsServerAndFilePreviewsWithTheirShares) {
  auto& registry = PreviewRegistry::global();
  const auto server =
      registry.register_preview("/srv/app/:port:5173", "/srv/app", "App", ServerTarget{5173});
  const auto file =
      registry.register_preview("/srv/app/README.md", "/srv/app", "Readme", FileTarget{});
  ASSERT_TRUE(server && file);
  const auto answer = call(list_previews);
  ASSERT_EQ(answer.status, 200u);
  auto body = json::parse(answer.body).value();
  ASSERT_EQ(body["previews"].size(), 2u);
  for (auto& item : body["previews"]) {
    // The times vary from run to run, so they are checked as ranges and then erased, and the rest
    // can be compared exactly. A time in seconds would fail this lower bound.
    EXPECT_GT(item["created_at_ms"].get<std::uint64_t>(), 1'700'000'000'000u);
    EXPECT_GT(item["share_expires_at_ms"].get<std::uint64_t>(),
              item["created_at_ms"].get<std::uint64_t>());
    item.erase("created_at_ms");
    item.erase("share_expires_at_ms");
    const bool is_server = item["kind"] == "server";
    // The expected values follow the item's kind, so the test does not depend on the order of the
    // list.
    const auto& reg = is_server ? *server : *file;
    const std::string id = is_server ? "/srv/app/:port:5173" : "/srv/app/README.md";
    // Goes into the expected text unquoted, as a JSON number or null.
    const std::string port = is_server ? "5173" : "null";
    const std::string title = is_server ? "App" : "Readme";
    EXPECT_EQ(json::to_compact(item),
              R"({"slug":")" + reg.slug + R"(","id":")" + id +
                  R"(","workspace":"/srv/app","title":")" + title + R"(","kind":")" +
                  item["kind"].get<std::string>() + R"(","port":)" + port + R"(,"share_id":")" +
                  reg.share_id + R"(","share_code":")" + reg.share_code + R"("})");
  }
}

TEST_F(PreviewsApi, PathThatIsNotUtf8CannotBeListed) {
  // The byte 0xff never occurs in UTF-8. Registering such a path works; the failure shows only
  // when the list is answered, and it takes the whole answer with it.
  ASSERT_TRUE(PreviewRegistry::global().register_preview(std::string("/srv/\xff.md"), "/srv", "x",
                                                         FileTarget{}));
  const auto answer = call(list_previews);
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "path contains invalid UTF-8 characters");
}

TEST_F(PreviewsApi, DeleteClosesOnce) {
  const auto reg =
      PreviewRegistry::global().register_preview("/srv/notes.md", "/srv", "Notes", FileTarget{});
  ASSERT_TRUE(reg);
  const auto closed = call(delete_preview, {}, {{"slug", reg->slug}});
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, "Preview " + reg->slug + " closed");
  EXPECT_EQ(closed.header("content-type"), "text/plain; charset=utf-8");
  // The first call removed the entry, so the same slug is now unknown.
  const auto again = call(delete_preview, {}, {{"slug", reg->slug}});
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, "Preview " + reg->slug + " not found");
  EXPECT_EQ(call(list_previews).body, R"({"previews":[],"tunnel_url":null})");
}

}  // namespace
}  // namespace qb::server::api::previews
