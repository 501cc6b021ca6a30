/*
 * Exercises the archive store through real files in the fixture's folder. The tests add and remove
 * marks through the public functions, then look at the loaded list, the id sets or the exact file
 * text. Others write the file by hand first, to show which contents load and what becomes of a
 * file that does not.
 */
#include "core/launch_sessions/archive_store.h"

#include <gtest/gtest.h>

#include "core/launch_sessions/test_support.h"
#include "core/log/log.h"
#include "core/testing/files.h"

namespace qb::launch_sessions {
namespace {

using qb::testing::read_file;
using qb::testing::write_file;
using testing::names_starting;

class LaunchSessionsArchiveStore : public testing::StoreTest {
 protected:
  // (agent, workspace, session) of every mark, in file order.
  static std::vector<std::tuple<std::string, std::string, std::string>> marks() {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& s : load_archive()) out.emplace_back(s.agent_id, s.workspace, s.session_id);
    return out;
  }
};

// "/w/" and "/w//" both normalise to "/w", so the third call replaces the first mark and s2 moves
// to the front.
TEST_F(LaunchSessionsArchiveStore, ArchivingAgainMovesTheMarkToTheEnd) {
  ASSERT_TRUE(add_archived_session("claude", "/w/", "s1").has_value());
  ASSERT_TRUE(add_archived_session("claude", "/w", "s2").has_value());
  ASSERT_TRUE(add_archived_session("claude", "/w//", "s1").has_value());
  using M = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(marks(), (std::vector<M>{{"claude", "/w", "s2"}, {"claude", "/w", "s1"}}));
  const auto at = load_archive()[1].archived_at;
  // Pins the bytes on disk: two-space indent, field order and no final newline. The times come
  // from the clock, so they are read back from the store.
  EXPECT_EQ(read_file(archive_store_path()),
            "{\n  \"sessions\": [\n    {\n      \"agent_id\": \"claude\",\n      \"workspace\": "
            "\"/w\",\n      \"session_id\": \"s2\",\n      \"archived_at\": " +
                std::to_string(load_archive()[0].archived_at) +
                "\n    },\n    {\n      \"agent_id\": \"claude\",\n      \"workspace\": "
                "\"/w\",\n      \"session_id\": \"s1\",\n      \"archived_at\": " +
                std::to_string(at) + "\n    }\n  ]\n}");
}

TEST_F(LaunchSessionsArchiveStore, MarksCountPerAgentAndUnarchiveClearsEveryWorkspace) {
  ASSERT_TRUE(add_archived_session("claude", "/a", "s1").has_value());
  ASSERT_TRUE(add_archived_session("claude", "/b", "s1").has_value());
  ASSERT_TRUE(add_archived_session("codex", "/a", "s1").has_value());
  ASSERT_TRUE(add_archived_session("claude", "/a", "s2").has_value());
  EXPECT_EQ(archived_session_ids("claude"), (std::unordered_set<std::string>{"s1", "s2"}));
  // Agent ids are compared exactly, so a capital letter finds nothing.
  EXPECT_EQ(archived_session_ids("Claude"), std::unordered_set<std::string>{});

  // No mark was made for /elsewhere, yet both of claude's s1 marks go, while codex keeps its own.
  ASSERT_TRUE(remove_archived_session("claude", "/elsewhere", "s1").has_value());
  EXPECT_EQ(archived_session_ids("claude"), std::unordered_set<std::string>{"s2"});
  EXPECT_EQ(archived_session_ids("codex"), std::unordered_set<std::string>{"s1"});
}

TEST_F(LaunchSessionsArchiveStore, UnarchiveWithoutMarkStillWritesTheFile) {
  ASSERT_TRUE(remove_archived_session("claude", "/w", "s1").has_value());
  EXPECT_EQ(read_file(archive_store_path()), "{\n  \"sessions\": []\n}");
}

TEST_F(LaunchSessionsArchiveStore, ReadingRules) {
  // Left without its closing brace so that each case can add fields before ending the object.
  const std::string entry = R"({"agent_id":"a","workspace":"/w","session_id":"s")";
  struct Case {
    std::string text;
    std::size_t want;
  };
  // An unknown field such as "note" is ignored, but one entry with a missing or repeated
  // archived_at makes the whole list load as empty, not just that entry.
  const Case cases[] = {
      {"{}", 0},
      {R"({"sessions":[)" + entry + R"(,"archived_at":3,"note":1}]})", 1},
      {R"({"sessions":[)" + entry + "}]}", 0},  // no archived_at
      {R"({"sessions":[)" + entry + R"(,"archived_at":3,"archived_at":4}]})", 0},
      {"\xfe", 0},
  };
  for (const Case& c : cases) {
    write_file(archive_store_path(), c.text);
    EXPECT_EQ(load_archive().size(), c.want) << c.text;
  }
}

TEST_F(LaunchSessionsArchiveStore, UnusableStoreIsMovedAsideBeforeArchiving) {
  // Well-formed JSON whose "sessions" has the wrong type, so it parses but does not fit the
  // record.
  write_file(archive_store_path(), "{\"sessions\": 7}");
  log::CaptureSink logs;
  ASSERT_TRUE(add_archived_session("claude", "/w", "s1").has_value());
  // Found by prefix, since the test does not fix the rest of the backup's name; its content must
  // equal the old file's.
  const auto backups = names_starting(root(), "launch-session-archive.json.corrupt-");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(root() / backups[0]), "{\"sessions\": 7}");
  EXPECT_TRUE(logs.contains("moved unusable archive store aside"));
  EXPECT_EQ(archived_session_ids("claude"), std::unordered_set<std::string>{"s1"});
}

}  // namespace
}  // namespace qb::launch_sessions
