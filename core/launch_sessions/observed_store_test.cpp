/*
 * Drives the store of observed launch sessions through a write and read pair: report() forwards to
 * record_observed_session, and load_observed_sessions gives back what reached the disk. Some tests
 * compare the raw file text, which pins key order, indentation and the missing final newline as
 * well as the values. Others put a damaged file or an impossible data directory in place first and
 * check what the next report does with it. The profile rule that the store applies is also called
 * directly.
 */
#include "core/launch_sessions/observed_store.h"

#include <gtest/gtest.h>

#include "core/launch_sessions/profile_id.h"
#include "core/launch_sessions/test_support.h"
#include "core/log/log.h"
#include "core/testing/files.h"

namespace qb::launch_sessions {
namespace {

using qb::testing::read_file;
using qb::testing::write_file;
using testing::names_starting;

class LaunchSessionsObservedStore : public testing::StoreTest {
 protected:
  // Leaving `source` out passes an empty string, which ends up in the store as "mcp"; the exact
  // file text expected from the first report shows this.
  static std::expected<void, std::string> report(std::optional<std::string_view> launch,
                                                 std::string_view agent,
                                                 std::optional<std::string_view> profile,
                                                 std::optional<std::filesystem::path> workspace,
                                                 std::string_view session,
                                                 std::string_view source = "") {
    return record_observed_session(launch, agent, profile, workspace, session, source);
  }
};

TEST_F(LaunchSessionsObservedStore, ReportsWithoutLaunchOrSessionWriteNothing) {
  struct Case {
    std::optional<std::string_view> launch;
    std::string_view session;
  };
  // A blank launch or session counts as a missing one. Such a report still returns success, so
  // callers need not filter beforehand.
  for (const Case& c : {Case{std::nullopt, "s1"}, Case{"", "s1"}, Case{" \t", "s1"}, Case{"L1", ""},
                        Case{"L1", "  \n"}}) {
    EXPECT_TRUE(report(c.launch, "claude", "p", "/w", c.session).has_value());
  }
  // Ignored reports must not leave an empty store behind either, so the absence of the file is
  // checked rather than an empty list.
  EXPECT_FALSE(std::filesystem::exists(observed_store_path()));
}

TEST_F(LaunchSessionsObservedStore, FirstReportCreatesFolderAndFileInFixedForm) {
  // Neither "nested" nor "data" exists yet, so the write has to create more than one folder level.
  env_.set("QUILLBAY_DATA_DIR", (root() / "nested" / "data").string());
  ASSERT_TRUE(report(" L1 ", "claude", std::nullopt, std::nullopt, " s1 ").has_value());
  auto sessions = load_observed_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The clock value cannot be known in advance, so it is read back and spliced into the expected
  // text. Using it for both keys also demands that a first report stores the same time as
  // createdAt and updatedAt.
  const auto at = sessions[0].created_at;
  EXPECT_GT(at, 0u);
  EXPECT_EQ(read_file(observed_store_path()),
            "{\n  \"sessions\": [\n    {\n      \"launchId\": \"L1\",\n      \"agentId\": "
            "\"claude\",\n      \"sessionId\": \"s1\",\n      \"workspace\": \"\",\n      "
            "\"source\": \"mcp\",\n      \"createdAt\": " +
                std::to_string(at) + ",\n      \"updatedAt\": " + std::to_string(at) +
                "\n    }\n  ]\n}");
}

TEST_F(LaunchSessionsObservedStore, LaterReportUpdatesRecordAndKeepsEarlierProfileAndWorkspace) {
  ASSERT_TRUE(report("L1", "claude", "work", "/src/web/", "s1", "argument").has_value());
  ASSERT_TRUE(report("L2", "codex", std::nullopt, "/src/api", "x").has_value());
  // Backdate the first record so the update is visible in updatedAt.
  auto text = read_file(observed_store_path());
  const auto first = load_observed_sessions()[0].created_at;
  // Replaces each occurrence, so L1's createdAt and updatedAt both become 5, and so do L2's if
  // both reports fell on the same time value. The loop ends because "5" cannot contain the much
  // longer number it replaces.
  for (auto pos = text.find(std::to_string(first)); pos != std::string::npos;
       pos = text.find(std::to_string(first))) {
    text.replace(pos, std::to_string(first).size(), "5");
  }
  write_file(observed_store_path(), text);

  // "Claude-Code" resolves to the same agent as "claude". The blank profile and absent workspace
  // must not erase "work" and "/src/web", while the session and the trimmed source do replace the
  // old values.
  ASSERT_TRUE(report("L1", "Claude-Code", "  ", std::nullopt, "s2", " route ").has_value());
  auto sessions = load_observed_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  // The updated record keeps index 0 ahead of L2, so an update happens in place instead of
  // removing and appending.
  const ObservedLaunchSession& r = sessions[0];
  EXPECT_EQ(r.launch_id, "L1");
  EXPECT_EQ(r.agent_id, "claude");
  EXPECT_EQ(r.session_id, "s2");
  EXPECT_EQ(r.source, "route");
  EXPECT_EQ(r.profile_id, "work");
  EXPECT_EQ(r.workspace, "/src/web");
  // Only updatedAt moves on an update; createdAt keeps the backdated 5.
  EXPECT_EQ(r.created_at, 5u);
  EXPECT_GT(r.updated_at, 5u);
  EXPECT_EQ(sessions[1].launch_id, "L2");
}

TEST_F(LaunchSessionsObservedStore, StoresCanonicalAgentNormalisedProfileAndWorkspace) {
  struct Case {
    std::string_view agent, profile;
    std::string workspace;
    std::string_view want_agent;
    std::optional<std::string> want_profile;
    std::string want_workspace;
  };
  // Known agents are trimmed and mapped to one name, but the unknown " my-agent " is stored with
  // its spaces. Trailing slashes and backslashes go, yet "///" leaves "/" instead of an empty
  // path. An empty profile stays none, unlike "none" or "Off", which become "direct".
  const Case cases[] = {
      {"openai-codex", "DEFAULT", "/a//", "codex", "direct", "/a"},
      {" Claude ", " Off ", " /b\\ ", "claude", "direct", "/b"},
      {" my-agent ", "none", "///", " my-agent ", "direct", "/"},
      {"kiro", " Team-A ", "", "kiro", "Team-A", ""},
      {"kiro", "", "/c", "kiro", std::nullopt, "/c"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A launch id of its own per case makes each report append, so case n is found at index n.
    const std::string launch = "L" + std::to_string(n);
    ASSERT_TRUE(
        report(launch, c.agent, c.profile, std::filesystem::path(c.workspace), "s").has_value());
    const auto r = load_observed_sessions().at(static_cast<std::size_t>(n++));
    EXPECT_EQ(r.agent_id, c.want_agent) << launch;
    EXPECT_EQ(r.profile_id, c.want_profile) << launch;
    EXPECT_EQ(r.workspace, c.want_workspace) << launch;
  }
  // A record without a profile has no "profileId" key at all.
  EXPECT_EQ(read_file(observed_store_path()).find("null"), std::string::npos);
}

TEST_F(LaunchSessionsObservedStore, NormalizeProfileId) {
  EXPECT_EQ(normalize_profile_id(std::nullopt), "direct");
  for (std::string_view direct : {"", "  ", "off", "NONE", " Direct ", "dEfAuLt"}) {
    EXPECT_EQ(normalize_profile_id(direct), "direct") << direct;
  }
  // Only the surrounding white space goes and the capitals stay. The match is on the whole word,
  // so "offline" is not taken for "off".
  EXPECT_EQ(normalize_profile_id(" My-Profile\t"), "My-Profile");
  EXPECT_EQ(normalize_profile_id("offline"), "offline");
}

TEST_F(LaunchSessionsObservedStore, ReadingRules) {
  // The closing brace is left off so that a case can add further keys to the record before closing
  // it.
  const std::string good =
      R"({"launchId":"L","agentId":"a","sessionId":"s","workspace":"/w","source":"mcp",)"
      R"("createdAt":1,"updatedAt":2)";
  struct Case {
    std::string text;
    std::size_t want;
  };
  // Unknown keys and a null profileId are tolerated. A damaged record, a repeated key or a stray
  // byte after the JSON makes the whole file read as empty, even though the first record is good.
  const Case cases[] = {
      {"{}", 0},
      {R"({"sessions":[)" + good + R"(,"profileId":null,"extra":1}]})", 1},
      {R"({"sessions":[)" + good + "}]}", 1},
      // a record without "workspace" spoils the whole file
      {R"({"sessions":[)" + good +
           R"(},{"launchId":"M","agentId":"a","sessionId":"s",)"
           R"("source":"mcp","createdAt":1,"updatedAt":2}]})",
       0},
      {R"({"sessions":[)" + good + R"(,"source":"x"}]})", 0},  // key given twice
      {"{\"sessions\":[]}\xff", 0},                            // not UTF-8
      {"not json", 0},
  };
  for (const Case& c : cases) {
    write_file(observed_store_path(), c.text);
    const auto sessions = load_observed_sessions();
    EXPECT_EQ(sessions.size(), c.want) << c.text;
    // Only the two accepted texts get here; a null profileId and a missing one must both read as
    // no profile.
    if (!sessions.empty()) {
      EXPECT_EQ(sessions[0].profile_id, std::nullopt);
    }
  }
}

TEST_F(LaunchSessionsObservedStore, UnusableStoreIsMovedAsideWithWarningBeforeWrite) {
  write_file(observed_store_path(), "{\"sessions\": [ {\"launchId\": ");
  log::CaptureSink logs;
  // The report itself succeeds: an unreadable store is no reason to lose the new session.
  ASSERT_TRUE(report("L1", "claude", "p", "/w", "s1").has_value());

  const auto backups = names_starting(root(), "launch-sessions.json.corrupt-");
  ASSERT_EQ(backups.size(), 1u);
  // The backup must hold the old bytes unchanged, so that nothing in the damaged file is lost.
  EXPECT_EQ(read_file(root() / backups[0]), "{\"sessions\": [ {\"launchId\": ");
  EXPECT_TRUE(logs.contains("moved unusable launch session store aside"));
  ASSERT_EQ(load_observed_sessions().size(), 1u);

  // A second unusable file gets a backup of its own.
  write_file(observed_store_path(), "[]x");
  ASSERT_TRUE(report("L2", "claude", "p", "/w", "s2").has_value());
  EXPECT_EQ(names_starting(root(), "launch-sessions.json.corrupt-").size(), 2u);
  // The store starts afresh after each move, so it holds L2 alone.
  EXPECT_EQ(load_observed_sessions().size(), 1u);
}

TEST_F(LaunchSessionsObservedStore, WriteFailuresAreReported) {
  // The data directory cannot be created below a regular file.
  write_file(root() / "file", "x");
  env_.set("QUILLBAY_DATA_DIR", (root() / "file" / "data").string());
  auto r = report("L1", "claude", std::nullopt, std::nullopt, "s1");
  ASSERT_FALSE(r.has_value());
  // The full message is pinned, including the system's text and number for a path component that
  // is not a directory.
  EXPECT_EQ(r.error(), "failed to create launch session store dir: Not a directory (os error 20)");
}

}  // namespace
}  // namespace qb::launch_sessions
