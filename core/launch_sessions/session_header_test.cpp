/*
 * Checks the path from a session file to a list entry at three levels: the header reader on single
 * files, the duplicate filter on hand-made entries, and the Pi and qb-agent listings over whole
 * folders. The fixture supplies the root folder and the helpers that place files with a chosen
 * modified time. Expected lists are compared in the short form id|title|time that brief() gives.
 */
#include "core/launch_sessions/session_header.h"

#include <gtest/gtest.h>

#include "core/launch_sessions/pi.h"
#include "core/launch_sessions/qb_agent.h"
#include "core/launch_sessions/reader_test_support.h"

namespace qb::launch_sessions {
namespace {

using testing::brief;

class SessionHeaders : public testing::ReaderTest {};

TEST_F(SessionHeaders, HeaderOfTheWorkspaceGivesOneSession) {
  // Each row is one file and the workspace asked for; `session` is the expected id, or nullopt
  // when the file must give no entry. A numeric id such as 7 counts as absent, so the stem "abc"
  // is used, whereas "" is taken as it is.
  const struct {
    std::string name, first_line, workspace;
    std::optional<std::string> session;
  } cases[] = {
      {"abc.jsonl", R"({"type":"session","cwd":"/work"})", "/work", "abc"},
      {"abc.jsonl", R"({"type":"session","id":"s-123456789","cwd":"/work"})", "/work",
       "s-123456789"},
      {"abc.jsonl", R"({"type":"session","id":"","cwd":"/work"})", "/work", ""},
      {"abc.jsonl", R"({"type":"session","id":7,"cwd":"/work"})", "/work", "abc"},
      {"abc.jsonl", R"({"type":"session","cwd":"/work"})", "/work/", std::nullopt},
      {"abc.jsonl", R"({"type":"session","cwd":"/work"})", "/Work", std::nullopt},
      {"abc.jsonl", R"({"type":"session","cwd":"/work/"})", "/work", std::nullopt},
      {"abc.jsonl", R"({"type":"message","cwd":"/work"})", "/work", std::nullopt},
      {"abc.jsonl", R"({"cwd":"/work"})", "/work", std::nullopt},
      {"abc.jsonl", R"({"type":"session","cwd":5})", "/work", std::nullopt},
      {"abc.jsonl", R"(["type","session"])", "/work", std::nullopt},
      {"abc.jsonl", "", "/work", std::nullopt},
      {"abc.jsonl", R"({"type":"session","cwd":"/work")", "/work", std::nullopt},
      {std::string("a\xff.jsonl"), R"({"type":"session","cwd":"/work"})", "/work", std::nullopt},
  };
  for (const auto& c : cases) {
    // The second line, "{}", shows that content after the header has no effect on the result.
    const auto file = put("h" / std::filesystem::path(c.name), c.first_line + "\n{}\n", 4242);
    const auto entry = read_session_header(file, c.workspace, "pi", "pi-src");
    // This has to be fatal: the checks below dereference c.session, which holds a value only if
    // both sides agree.
    ASSERT_EQ(entry.has_value(), c.session.has_value()) << c.first_line << " in " << c.workspace;
    if (!entry) continue;
    EXPECT_EQ(entry->session_id, *c.session);
    // The title is the last folder name and at most eight characters of the id: "s-123456789"
    // gives "work s-123456", and the empty id gives "work " with its trailing space.
    EXPECT_EQ(*entry, (LaunchSessionEntry{"pi", *c.session, "work " + c.session->substr(0, 8),
                                          c.workspace, "pi-src", std::nullopt, 4242, false}));
  }
}

// The second line would be a valid header for /w, but only the first line decides.
TEST_F(SessionHeaders, LaterSessionLinesDoNotCount) {
  const auto file =
      put("x.jsonl", "{\"type\":\"message\"}\n{\"type\":\"session\",\"cwd\":\"/w\"}\n");
  EXPECT_EQ(read_session_header(file, "/w", "pi", "pi"), std::nullopt);
}

TEST_F(SessionHeaders, RetainUnseenKeepsFirstOccurrences) {
  // Builds entries that differ in nothing but their id, so the results depend on the id alone.
  const auto entries = [](std::initializer_list<const char*> ids) {
    std::vector<LaunchSessionEntry> out;
    for (const char* id : ids) out.push_back({"pi", id, "t", "/w", "pi", std::nullopt, 0, false});
    return out;
  };
  auto list = entries({"a", "b", "a"});
  std::unordered_set<std::string> seen;
  retain_unseen(list, seen);
  EXPECT_EQ(brief(list), (std::vector<std::string>{"a|t|0", "b|t|0"}));
  list = entries({"a", "b", "a"});
  // An id known from an earlier list removes its entry even at its first occurrence here, so b
  // goes as well as the second a.
  seen = {"b"};
  retain_unseen(list, seen);
  EXPECT_EQ(brief(list), (std::vector<std::string>{"a|t|0"}));
  // Survivors are recorded too, so a later list filtered with the same set would lose its own a.
  EXPECT_TRUE(seen.contains("a"));
}

TEST_F(SessionHeaders, PiAndQbAgentListTheirOwnFolders) {
  // Both agents get this same header and id; the modified times 100 and 200 tell whose copy was
  // listed.
  const std::string header = R"({"type":"session","id":"0123456789ab","cwd":"/src/web"})";
  put(".pi/agent/sessions/--src-web--/2025/one.jsonl", header, 100);
  put(".pi/agent/sessions/other.jsonl", R"({"type":"session","id":"x","cwd":"/src/api"})", 100);
  put_at(root() / "agents/qb-agent/sessions/deep/er/copy.jsonl", header, 200);
  // The header matches, but the .json extension keeps the file out of the listing.
  put(".pi/agent/sessions/notes.json", header, 100);

  EXPECT_EQ(brief(pi::sessions_for_workspace("/src/web")),
            (std::vector<std::string>{"0123456789ab|web 01234567|100"}));
  const auto own = qb_agent::sessions_for_workspace("/src/web");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].agent_id, "qb-agent");
  EXPECT_EQ(own[0].source, "qb-agent");
  EXPECT_EQ(own[0].updated_at, 200u);
  // The /src/api session exists only in Pi's folder, so an empty result shows that qb-agent does
  // not read there.
  EXPECT_TRUE(qb_agent::sessions_for_workspace("/src/api").empty());
}

}  // namespace
}  // namespace qb::launch_sessions
