/*
 * Checks both sources of OpenCode sessions without starting the real command. The database tests
 * build a small SQLite file below the fixture's home folder and read it back through the public
 * functions. The command's JSON form is tested by handing text straight to parse_session_list.
 * Expected lines have the form id|title|seconds.
 */
#include "core/launch_sessions/opencode.h"

#include <gtest/gtest.h>

#include "core/launch_sessions/reader_test_support.h"

namespace qb::launch_sessions::opencode {
namespace {

using testing::brief;
using Lines = std::vector<std::string>;
using Paths = std::vector<std::filesystem::path>;

class OpenCodeSessions : public testing::ReaderTest {
 protected:
  // Creates just the columns that the query names; `rows` is further SQL run after the CREATE
  // TABLE.
  void database(const std::string& rows) const {
    testing::exec_sql(home() / ".local/share/opencode/opencode.db",
                      "CREATE TABLE session (id TEXT, directory TEXT, title TEXT, "
                      "time_updated INTEGER, time_archived INTEGER);" +
                          rows);
  }
};

TEST_F(OpenCodeSessions, DatabaseRows) {
  // Each row aims at one rule. 'ms' is cut from milliseconds to seconds, while 'exact' sits on the
  // limit and stays as it is. 'soon' cannot be read as an integer, so that row is left out, and
  // the title of 'neg' is replaced by a fallback.
  database(
      "INSERT INTO session VALUES "
      "('ms', '/src/web', 'Millis', 1700000000123, NULL),"
      "('exact', '/src/web', NULL, 1000000000000, NULL),"
      "('neg', '/src/web', '<command-name>x', -7, NULL),"
      "('arch', '/src/web', 'Archived', 1800000000, 1),"
      "('slash', '/src/web/', 'Slash', 5, NULL),"
      "('api', '/src/api', 'Api', 6, NULL),"
      "('bad', '/src/web', 'Bad time', 'soon', NULL);");
  EXPECT_EQ(brief(sessions_for_workspace(Paths{"/src/web"})),
            (Lines{"ms|Millis|1700000000", "exact|web exact|1000000000000", "neg|web neg|0"}));
  // One query runs per workspace given, so a repeated workspace repeats its rows.
  EXPECT_EQ(brief(sessions_for_workspace(Paths{"/src/api", "/src/api"})),
            (Lines{"api|Api|6", "api|Api|6"}));
  // A usable database without sessions of the workspace lists nothing (no fallback).
  EXPECT_TRUE(sessions_for_workspace(Paths{"/elsewhere"}).empty());
  EXPECT_TRUE(sessions_for_workspace(Paths{}).empty());
}

TEST_F(OpenCodeSessions, UnusableDatabaseIsNoDatabase) {
  put(".local/share/opencode/opencode.db", "not a database");
  // Calls query_sessions directly because sessions_for_workspace would go on to run the command
  // when the database is unusable.
  EXPECT_EQ(query_sessions(Paths{"/src/web"}), std::nullopt);
  std::filesystem::remove(home() / ".local/share/opencode/opencode.db");
  EXPECT_EQ(query_sessions(Paths{"/src/web"}), std::nullopt);
}

TEST(OpenCodeSessionList, ElementsOfTheWorkspaces) {
  const std::string output = R"([
    {"id":"a","directory":"/src/other","title":"Other","updated":1},
    {"id":"b","directory":"/src/web","title":"Web","updated":1700000000999},
    {"id":"c","directory":"/src/web","updated":1.5},
    {"id":"d","directory":"/src/web","title":"Neg","updated":-1},
    {"id":"e","directory":"/src/web","updated":"12"},
    {"directory":"/src/web","title":"no id"},
    {"id":"f","directory":"/SRC/web"},
    7
  ])";
  // "f" is missing because paths are compared with letter case, and the bare 7 is passed over
  // without spoiling the rest of the array.
  EXPECT_EQ(brief(parse_session_list(output, Paths{"/src/web"})),
            (Lines{"b|Web|1700000000", "c|web c|0", "d|Neg|0", "e|web e|0"}));
  EXPECT_TRUE(parse_session_list("{}", Paths{"/src/web"}).empty());
  EXPECT_TRUE(parse_session_list("[garbage", Paths{"/src/web"}).empty());
  EXPECT_TRUE(parse_session_list(output, Paths{}).empty());
}

}  // namespace
}  // namespace qb::launch_sessions::opencode
