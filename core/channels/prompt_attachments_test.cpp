#include "core/channels/prompt_attachments.h"

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::channels::prompt {
namespace {

class AttachmentTest : public ::testing::Test {
 protected:
  // Declaration order matters here: members are initialized from top to bottom, and each of the
  // next three is built from the ones above it.
  testing::TempDir data_{"attach"};
  std::filesystem::path cache_ = data_.dir(".cache");
  std::filesystem::path workspace_ = data_.dir("project");
  AttachmentRoots roots_{cache_, workspace_};

  // Gives the URI from the finished block, or nothing when the attachment was dropped.
  std::optional<std::string> uri_of(std::string key) {
    auto block = prepare_attachment({std::move(key), "n", "", {}}, roots_);
    if (!block) return std::nullopt;
    return (*block)["uri"].get<std::string>();
  }
};

TEST_F(AttachmentTest, KeysBecomeUrisOrAreDropped) {
  const std::string cached = "file://" + (cache_ / "photo.png").string();
  struct Case {
    std::string key;
    std::optional<std::string> uri;
  };
  const Case cases[] = {
      {"https://example.com/a b?x=1", "https://example.com/a b?x=1"},
      {"http://", "http://"},
      {"https:/", std::nullopt},  // seven bytes of "https://" are no URL, and hold "/"
      {"HTTP://example.com/x", std::nullopt},
      {"photo.png", cached},
      {"report 1.pdf", "file://" + (cache_ / "report 1.pdf").string()},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"c:x", std::nullopt},
  };
  // Has to exist before the loop to capture the warnings that the calls below write.
  log::CaptureSink logs;
  std::size_t dropped = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(uri_of(c.key), c.uri) << c.key;
    if (!c.uri) ++dropped;
  }
  std::size_t warnings = 0;
  for (const log::Record& r : logs.records()) {
    // Skips unrelated records, so other logging can't disturb the count.
    if (r.message != "dropping attachment with unsafe file key") continue;
    ++warnings;
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "common::channels::prompt");
    // An assertion that stops the test, because the next line reads the first field.
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0].key, "file_key");
  }
  // One warning per refusal: of the twelve cases four yield a URI, which leaves eight.
  EXPECT_EQ(warnings, dropped);
}

// A file:// URI may only name an existing file inside the attachment cache or the workspace,
// after symbolic links and ".." are resolved.
TEST_F(AttachmentTest, FileUrisMustStayInsideTheirFolders) {
  testing::write_file(cache_ / "in cache.txt", "x");
  testing::write_file(workspace_ / "src" / "main.cpp", "x");
  testing::write_file(data_ / "settings.json", "{}");
  // Shares the leading characters of the workspace path, "project", so a plain string prefix
  // comparison would wrongly accept it.
  testing::write_file(data_ / "project-other" / "x", "x");
  // The link sits in the cache but its target does not, so it must be judged by where it leads.
  std::filesystem::create_symlink(data_ / "settings.json", cache_ / "link.json");
  // The file on disk has a space in its name, so this URI is accepted only if %20 is decoded
  // before the lookup.
  const std::string inside_cache = "file://" + (cache_ / "in%20cache.txt").string();
  const std::string inside_ws = "file://localhost" + (workspace_ / "src/main.cpp").string();
  const std::pair<std::string, bool> cases[] = {
      {inside_cache, true},
      {inside_ws, true},
      {"file://" + (cache_ / "../settings.json").string(), false},
      {"file://" + (cache_ / "link.json").string(), false},
      {"file://" + (data_ / "settings.json").string(), false},
      {"file://" + (cache_ / "missing.txt").string(), false},
      {"file://" + data_.path().string() + "/project-other/x", false},
      {"file://otherhost" + (cache_ / "in%20cache.txt").string(), false},
      {"file://etc/passwd", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& [key, kept] : cases) {
    auto uri = uri_of(key);
    EXPECT_EQ(uri.has_value(), kept) << key;
    if (uri) {
      EXPECT_EQ(*uri, key);  // an accepted URI is passed on as written
    }
  }
  // Without a workspace, the URI accepted in the loop above is refused, which shows that the
  // workspace root alone had allowed it.
  roots_.workspace.reset();
  EXPECT_EQ(uri_of(inside_ws), std::nullopt);
}

TEST_F(AttachmentTest, BlockCarriesNameMimeTypeAndSize) {
  // The trailing space in the MIME type is deliberate: it must come out unchanged.
  auto block = prepare_attachment({"a.txt", "notes", "text/plain ", 12}, roots_);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(json::to_compact(*block),
            R"({"type":"resource_link","uri":"file://)" + (cache_ / "a.txt").string() +
                R"(","name":"notes","mimeType":"text/plain ","size":12})");
  // A type of only whitespace and an absent size leave their keys out of the block altogether.
  auto blank = prepare_attachment({"https://x/y", "y", " \t", {}}, roots_);
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(json::to_compact(*blank), R"({"type":"resource_link","uri":"https://x/y","name":"y"})");

  // The refused key stands in the middle, so the result shows both that later attachments are
  // still handled and that order is kept.
  auto kept = prepare_attachments(
      {{"a", "1", "", {}}, {"../b", "2", "", {}}, {"https://c", "3", "", {}}}, roots_);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["name"], "1");
  EXPECT_EQ(kept[1]["name"], "3");
}

}  // namespace
}  // namespace qb::channels::prompt
