/*
 * Fills a test home with a thread database, rollout files and a session index, then compares the
 * listing with short text lines. In these lines an entry reads id, title and time, with "archived"
 * added for an archived one. The cases follow the order of sources: database rows first, rollouts
 * when the database gives no match, and the index for rollout titles and times. Where the order
 * depends on a directory walk, the lines are sorted before they are compared.
 */
#include "core/launch_sessions/codex.h"

#include <gtest/gtest.h>

#include "core/launch_sessions/listing.h"
#include "core/launch_sessions/reader_test_support.h"
#include "core/rt/runtime.h"

namespace qb::launch_sessions::codex {
namespace {

using testing::brief;
using testing::exec_sql;
using Lines = std::vector<std::string>;

// The second line gives the reader something to stop before, as only the first names the session.
// Both arguments go in without JSON escaping, so they must hold no quote or backslash.
std::string rollout(std::string_view id, std::string_view cwd) {
  return R"({"timestamp":"x","type":"session_meta","payload":{"id":")" + std::string(id) +
         R"(","cwd":")" + std::string(cwd) + "\"}}\n{\"type\":\"message\"}\n";
}

class CodexSessions : public testing::ReaderTest {
 protected:
  std::filesystem::path db() const { return home() / ".codex/state_5.sqlite"; }
  // Creates the table as well as the rows, so it fits only a database that has no "threads" table
  // yet.
  void threads(const std::string& rows) const {
    exec_sql(db(),
             "CREATE TABLE threads (id TEXT, title TEXT, cwd TEXT, updated_at INTEGER, "
             "updated_at_ms INTEGER, archived INTEGER);" +
                 rows);
  }
};

TEST_F(CodexSessions, DatabaseRowsWinOverRollouts) {
  // Each row tries one rule. Runs of white space in a title shrink to one space, a missing or
  // blank title becomes folder name plus id ("web t3"), a negative time becomes 0, and the rows
  // with a NULL id or a blob title (t7) are left out. The time listed is updated_at: t4 shows 400
  // although its updated_at_ms is 300000.
  threads(
      "INSERT INTO threads VALUES "
      "('t1', 'Fix   the\tbuild', '/src/web', 100, 100000, 0),"
      "('t2', NULL, '/src/web', -5, 5, 0),"
      "('t3', '   ', '/src/web', 300, 300000, 0),"
      "('t4', 'old', '/src/web', 400, 300000, 0),"  // same updated_at_ms as t3: greater id first
      "('t5', 'gone', '/src/web', 500, 500000, 1),"
      "(NULL, 'no id', '/src/web', 600, 600000, 0),"
      "('t6', 'other', '/src/api', 700, 700000, 0),"
      "('t7', X'3432', '/src/web', 800, 800000, 0);");
  // Matches the workspace too, so its absence below shows that the rollouts were not consulted.
  put(".codex/sessions/2025/r.jsonl", rollout("r1", "/src/web"));

  EXPECT_EQ(brief(sessions_for_workspace("/src/web", false)),
            (Lines{"t4|old|400", "t3|web t3|300", "t1|Fix the build|100", "t2|web t2|0"}));
  EXPECT_EQ(brief(sessions_for_workspace("/src/web", true)),
            (Lines{"t5|gone|500|archived", "t4|old|400", "t3|web t3|300", "t1|Fix the build|100",
                   "t2|web t2|0"}));
  // A workspace given twice gets its group twice, so t6 stands at both ends of the result.
  const std::vector<std::filesystem::path> both{"/src/api", "/src/web", "/src/api"};
  EXPECT_EQ(brief(*query_threads(both, false)),
            (Lines{"t6|other|700", "t4|old|400", "t3|web t3|300", "t1|Fix the build|100",
                   "t2|web t2|0", "t6|other|700"}));
}

TEST_F(CodexSessions, RolloutsWhenTheDatabaseHasNothing) {
  const struct {
    const char* name;
    std::string setup;  // empty: no database file; "junk": not a database
  } databases[] = {{"no database", ""},
                   {"no threads table", "CREATE TABLE other (x);"},
                   {"only archived rows",
                    "CREATE TABLE threads (id TEXT, title TEXT, cwd TEXT, updated_at INTEGER, "
                    "updated_at_ms INTEGER, archived INTEGER);"
                    "INSERT INTO threads VALUES ('a1', 't', '/src/web', 1, 1, 1);"},
                   {"not a database", "junk"}};
  // r1's 10:00 at +02:00 is 08:00 UTC, hence 1714550400. r2's blank name and its time before 1970
  // both count as absent, so the fallback title and the file time 60 apply. The bare last line for
  // r3 takes away the name set one line earlier.
  put(".codex/session_index.jsonl",
      "{\"id\":\"r1\",\"thread_name\":\"First "
      "name\",\"updated_at\":\"2024-05-01T10:00:00+02:00\"}\n"
      "not json\n"
      "{\"id\":\"r2\",\"thread_name\":\"  \",\"updated_at\":\"1969-12-31T23:59:59Z\"}\r\n"
      "{\"id\":\"r3\",\"thread_name\":\"dropped\"}\n"
      "{\"id\":\"r3\"}");
  put(".codex/sessions/2025/05/01/rollout-1.jsonl", rollout("r1", "/src/web"), 50);
  put(".codex/sessions/2025/rollout-2.jsonl", rollout("r2", "/src/web"), 60);
  put(".codex/sessions/rollout-3.jsonl", rollout("r3", "/src/web"), 70);
  // The folder is compared as text, so the trailing slash alone keeps r4 out.
  put(".codex/sessions/other.jsonl", rollout("r4", "/src/web/"), 80);
  // The extension is matched by case.
  put(".codex/sessions/upper.JSONL", rollout("r5", "/src/web"), 80);
  // An id and cwd outside "payload" do not count.
  put(".codex/sessions/nopayload.jsonl", R"({"id":"r6","cwd":"/src/web"})", 80);
  put(".codex/sessions/badcwd.jsonl", R"({"payload":{"id":"r7","cwd":1}})", 80);
  // The same id in both trees is listed twice, since the trees are not de-duplicated against each
  // other. The index supplies the time for both, so 90 never shows.
  put(".codex/archived_sessions/rollout-1.jsonl", rollout("r1", "/src/web"), 90);

  for (const auto& d : databases) {
    // Each case needs a fresh start, or the tables of the case before would still be there.
    std::filesystem::remove(db());
    if (d.setup == "junk") {
      put(".codex/state_5.sqlite", "this is not a database");
    } else if (!d.setup.empty()) {
      exec_sql(db(), d.setup);
    }
    auto live = brief(sessions_for_workspace("/src/web", false));
    std::ranges::sort(live);
    EXPECT_EQ(live, (Lines{"r1|First name|1714550400", "r2|web r2|60", "r3|web r3|70"})) << d.name;
    auto all = brief(sessions_for_workspace("/src/web", true));
    std::ranges::sort(all);
    // The string_view makes this a comparison of text; two plain char pointers would compare
    // addresses.
    if (d.name == std::string_view("only archived rows")) {
      // With archived threads asked for, the database has a match: no rollout is read.
      EXPECT_EQ(all, (Lines{"a1|t|1|archived"}));
      continue;
    }
    EXPECT_EQ(all, (Lines{"r1|First name|1714550400", "r1|First name|1714550400|archived",
                          "r2|web r2|60", "r3|web r3|70"}))
        << d.name;
  }
}

TEST_F(CodexSessions, SeveralWorkspacesScanOnceWithoutFollowingLinks) {
  put(".codex/sessions/a/r.jsonl", rollout("r1", "/src/web"), 10);
  put(".codex/sessions/b/r.jsonl", rollout("r2", "/src/api"), 20);
  put("elsewhere/r.jsonl", rollout("r3", "/src/web"), 30);
  // The link leads to r3, which matches a workspace, so only the refusal to follow links keeps it
  // out of the first listing.
  std::filesystem::create_directory_symlink(home() / "elsewhere", home() / ".codex/sessions/link");

  rt::Runtime runtime;
  const std::vector<std::filesystem::path> workspaces{"/src/web", "/src/api"};
  auto listed =
      brief(runtime.block_on(discover_sessions_for_workspaces("codex", workspaces, false)));
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (Lines{"r1|web r1|10", "r2|api r2|20"}));
  // No workspaces means no matches, even with archived sessions asked for.
  EXPECT_TRUE(runtime.block_on(discover_sessions_for_workspaces("codex", {}, true)).empty());
  // The blocking form of one workspace follows the link.
  EXPECT_EQ(sessions_for_workspace("/src/web", false).size(), 2u);
}

TEST_F(CodexSessions, IndexLinesReplaceEarlierOnes) {
  // The second line replaces the whole entry instead of merging into it, so title and time are
  // both gone. The numeric id and the blank line add nothing, which leaves one entry.
  const auto index = parse_session_index(
      "{\"id\":\"a\",\"thread_name\":\"One\",\"updated_at\":\"2024-05-01T08:00:00Z\"}\n"
      "{\"id\":\"a\"}\n{\"id\":5}\n\n");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at("a").title, std::nullopt);
  EXPECT_EQ(index.at("a").updated_at, std::nullopt);
}

}  // namespace
}  // namespace qb::launch_sessions::codex
