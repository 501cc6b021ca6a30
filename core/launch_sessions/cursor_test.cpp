/*
 * Checks the three steps of the Cursor listing: unwrapping the query, naming the project folder,
 * and listing transcripts from a test home.
 */
#include "core/launch_sessions/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/launch_sessions/reader_test_support.h"

namespace qb::launch_sessions::cursor {
namespace {

using testing::brief;
using Lines = std::vector<std::string>;

TEST(CursorQueryTitle, Wrapper) {
  // The tags go only when both are present; a lone opening tag stays in the title. An empty query
  // gives no title, and neither does text that starts with a "<command-name>" tag.
  const struct {
    std::string_view text;
    std::optional<std::string> title;
  } cases[] = {
      {"<user_query>\n  fix the build \n</user_query>", "fix the build"},
      {"  <user_query>open only", "<user_query>open only"},
      {"<user_query></user_query>", std::nullopt},
      {"<user_query>x</user_query>", "x"},
      {"plain text", "plain text"},
      {"<command-name>x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query_title(c.text), c.title) << c.text;
}

TEST(CursorProjectKey, LeadingSlashesGo) {
  EXPECT_EQ(cursor_project_key("/srv/app"), "srv-app");
  EXPECT_EQ(cursor_project_key("srv/app"), "srv-app");
  EXPECT_EQ(cursor_project_key("//home/ann/web"), "home-ann-web");
  // Only leading slashes are dropped; a trailing one turns into "-" and gives another key.
  EXPECT_EQ(cursor_project_key("/srv/app/"), "srv-app-");
}

class CursorSessions : public testing::ReaderTest {};

TEST_F(CursorSessions, TranscriptsAtAnyDepth) {
  const std::string dir = ".cursor/projects/srv-app/agent-transcripts/";
  put(dir + "3f2a9c1e-aaaa.jsonl",
      R"({"role":"user","message":{"content":[{"text":"<user_query>fix the build</user_query>"}]}})"
      "\n",
      10);
  // Only the first line counts, so the later user message gives no title. The id is the file's
  // stem, without the folders above it.
  put(dir + "nested/deeper/b.jsonl",
      R"({"role":"assistant","message":{"content":"no"}})"
      "\n"
      R"({"role":"user","message":{"content":"later"}})",
      20);
  // An empty transcript is still listed, with the fallback title.
  put(dir + "c.jsonl", "", 30);
  put(dir + "d.json", R"({"role":"user","message":{"content":"not listed"}})");
  auto lines = brief(sessions_for_workspace("/srv/app"));
  std::ranges::sort(lines);
  EXPECT_EQ(lines, (Lines{"3f2a9c1e-aaaa|fix the build|10", "b|app b|20", "c|app c|30"}));
  // This spelling looks in "srv-app-", which does not exist.
  EXPECT_TRUE(sessions_for_workspace("/srv/app/").empty());
}

}  // namespace
}  // namespace qb::launch_sessions::cursor
