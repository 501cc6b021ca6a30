/*
 * Checks the block builders against real files in a temporary folder that holds a cache, a
 * workspace and one file outside both. The first two tests call attachment_resource_link directly,
 * for the uri and for the exact JSON text. The last one goes through to_content_blocks and looks
 * at which blocks come out and in what order.
 */
#include "core/channels/transport_websocket/ws_chat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/testing/temp_dir.h"

namespace qb::channels::transport_websocket::ws_chat {
namespace {

using json::Json;

class WsChatTest : public ::testing::Test {
 protected:
  // The order of these members matters: the two folders are made inside dir_, and roots_ is built
  // from both.
  testing::TempDir dir_{"ws-chat"};
  std::filesystem::path cache_ = dir_.dir(".cache");
  std::filesystem::path workspace_ = dir_.dir("project");
  prompt::AttachmentRoots roots_{cache_, workspace_};
};

// The uri of each kind of key, and the keys that give no block at all.
TEST_F(WsChatTest, ResourceLinkUriFollowsTheKindOfKey) {
  const auto cached = dir_.file(".cache/shot.png", "png");
  const auto in_workspace = dir_.file("project/notes.md", "notes");
  // This file really exists, one level above the cache, so "../secret.txt" names a real file and
  // its refusal cannot be put down to a missing one.
  const auto outside = dir_.file("secret.txt", "secret");
  const std::string cache_uri = "file://" + cached.string();
  const std::string workspace_uri = "file://" + in_workspace.string();

  struct Case {
    std::string key;
    std::optional<std::string> uri;
  };
  const std::vector<Case> cases = {
      {"shot.png", "file://" + (cache_ / "shot.png").string()},
      {"not-yet-there.pdf", "file://" + (cache_ / "not-yet-there.pdf").string()},
      {"https://example.com/a.png", "https://example.com/a.png"},
      {"http://example.com/a?b=1", "http://example.com/a?b=1"},
      {cache_uri, cache_uri},
      {workspace_uri, workspace_uri},
      {"file://" + outside.string(), std::nullopt},
      {"file://" + (cache_ / ".." / "secret.txt").string(), std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../secret.txt", std::nullopt},
      {"sub/shot.png", std::nullopt},
      {"sub\\shot.png", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new sink for each case, so a warning from an earlier key cannot satisfy the check for this
    // one.
    log::CaptureSink logs;
    auto block = attachment_resource_link({c.key, "shot.png", "image/png", 3}, roots_);
    if (!c.uri) {
      EXPECT_FALSE(block.has_value()) << c.key;
      EXPECT_TRUE(logs.contains("dropping web attachment with unsafe file key")) << c.key;
      continue;
    }
    // ASSERT ends the test here; going on would dereference an empty optional.
    ASSERT_TRUE(block.has_value()) << c.key;
    EXPECT_EQ((*block)["uri"], *c.uri);
  }
}

// Member order and the optional members are byte-exact.
TEST_F(WsChatTest, ResourceLinkKeepsItsMemberOrderAndOptionalMembers) {
  // The blank in the file name is expected as it is in the uri, not percent-encoded.
  const std::string uri = "file://" + (cache_ / "a b.txt").string();
  EXPECT_EQ(attachment_resource_link({"a b.txt", "a b.txt", "text/plain", 12}, roots_)->dump(),
            R"({"type":"resource_link","name":"a b.txt","title":"a b.txt","uri":")" + uri +
                R"(","mimeType":"text/plain","size":12})");
  // A blank mime type is left out (non-breaking space included); an absent size too.
  EXPECT_EQ(
      attachment_resource_link({"https://x.test/f", "f", " \u00a0", std::nullopt}, roots_)->dump(),
      R"({"type":"resource_link","name":"f","title":"f","uri":"https://x.test/f"})");
  // A mime type with surrounding blanks is kept as it was given.
  EXPECT_EQ((*attachment_resource_link({"https://x.test/f", "f", " a/b ", 0}, roots_))["mimeType"],
            " a/b ");
}

TEST_F(WsChatTest, ContentBlocksAreTheTextThenTheUsableAttachments) {
  const prompt::ChannelAttachment good{"https://x.test/1", "one", "", std::nullopt};
  const prompt::ChannelAttachment also_good{"two.txt", "two", "", std::nullopt};
  const prompt::ChannelAttachment refused{"../two.txt", "bad", "", std::nullopt};
  RouteKey route{"web", "web", "c1", std::nullopt, std::nullopt};

  // Reduces each block to one string; the "text:" prefix tells the message text from an attachment
  // name.
  auto names = [&](const ChannelInput& input) {
    std::vector<std::string> seen;
    for (const Json& block : to_content_blocks(input, roots_))
      seen.push_back(block["type"] == "text" ? "text:" + block["text"].get<std::string>()
                                             : block["name"].get<std::string>());
    return seen;
  };
  // The refused attachment stands between two good ones, so this shows both that the loop goes on
  // and that the order is kept.
  EXPECT_EQ(names({route, "m", "", {good, refused, also_good}, std::nullopt}),
            (std::vector<std::string>{"one", "two"}));
  // The blank after the colon belongs to the input: the text is not trimmed.
  EXPECT_EQ(names({route, "m", " hi ", {refused}, std::nullopt}),
            (std::vector<std::string>{"text: hi "}));
  EXPECT_EQ(names({route, "m", "", {refused}, std::nullopt}), std::vector<std::string>{});
  EXPECT_EQ(to_content_blocks({route, "m", "hi", {}, std::nullopt}, roots_)[0].dump(),
            R"({"type":"text","text":"hi"})");
}

}  // namespace
}  // namespace qb::channels::transport_websocket::ws_chat
