/*
 * Runs the listing functions against small on-disk stores, with one fixture laying out the files
 * of seven agents before each test. File modification times are set to distinct ranges per agent,
 * so an expected line such as "codex:cx-2@120" shows which file an entry came from. The tests then
 * add observed launches and archive marks and compare the direct listing with the asynchronous
 * ones, which are driven to completion by a runtime.
 */
#include "core/launch_sessions/readers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/launch_sessions/archive_store.h"
#include "core/launch_sessions/listing.h"
#include "core/launch_sessions/observed_store.h"
#include "core/launch_sessions/reader_test_support.h"
#include "core/launch_sessions/session_files.h"
#include "core/rt/runtime.h"

namespace qb::launch_sessions {
namespace {

using Lines = std::vector<std::string>;

// "agent:session@updated_at" per entry.
Lines ids(const std::vector<LaunchSessionEntry>& entries) {
  Lines out;
  for (const auto& e : entries) {
    // A profile adds "+p1" and an archived entry a "*", so one string pins five fields.
    out.push_back(e.agent_id + ":" + e.session_id + "@" + std::to_string(e.updated_at) +
                  (e.profile_id ? "+" + *e.profile_id : "") + (e.archived ? "*" : ""));
  }
  return out;
}

// One small store per agent at its Linux location, each holding sessions of /src/web (one of
// them twice) and one of another workspace.
class AgentSessionListings : public testing::ReaderTest {
 protected:
  void SetUp() override {
    // The base step comes first because it points HOME at the temporary folder the readers will
    // search.
    testing::ReaderTest::SetUp();
    const auto rollout = [](std::string_view id, std::string_view cwd) {
      return R"({"payload":{"id":")" + std::string(id) + R"(","cwd":")" + std::string(cwd) +
             "\"}}\n";
    };
    put(".codex/sessions/2025/a.jsonl", rollout("cx-1", "/src/web"), 110);
    put(".codex/sessions/2025/b.jsonl", rollout("cx-2", "/src/web"), 120);
    // cx-2 lies in both the live and the archived folder. The tests expect it once, unarchived,
    // with the live time 120 rather than 90.
    put(".codex/archived_sessions/b.jsonl", rollout("cx-2", "/src/web"), 90);
    put(".codex/sessions/c.jsonl", rollout("cx-3", "/src/api"), 130);

    // The folder name is the workspace path with its separators turned into "-", and the session
    // id is the file name without ".jsonl".
    put(".claude/projects/-src-web/cl-1.jsonl", "", 210);
    put(".claude/projects/-src-web/cl-2.jsonl", "", 220);
    put(".claude/projects/-src-api/cl-3.jsonl", "", 230);

    // The folder is named by the hash of the exact workspace text, so another spelling of the path
    // would give another folder.
    const std::string gemini = ".gemini/tmp/" + sha256_hex("/src/web") + "/chats/";
    put(gemini + "session-a-gm111111.json", R"({"sessionId":"gm-1"})", 310);
    put(gemini + "session-b-gm222222.jsonl", R"({"sessionId":"gm-2"})", 320);
    // Holds the same session id as the file before it, with the same time, so the listing must
    // drop one of two equals.
    put(gemini + "session-c-gm333333.jsonl", R"({"sessionId":"gm-2"})", 320);

    put(".qwen/projects/-src-web/chats/qw-1.jsonl", "", 410);
    // Repeats qw-1 in a second location with the newer time 420. The expected entry still has 410,
    // so the copy under projects wins here, not the newer one.
    put(".qwen/tmp/" + sha256_hex("/src/web") + "/chats/session-x.json", R"({"sessionId":"qw-1"})",
        420);

    put(".cursor/projects/src-web/agent-transcripts/cu-1.jsonl", "", 510);
    // One folder deeper than cu-1, so it is found only if the search goes below the transcript
    // folder.
    put(".cursor/projects/src-web/agent-transcripts/x/cu-2.jsonl", "", 520);

    const auto header = [](std::string_view id, std::string_view cwd) {
      return R"({"type":"session","id":")" + std::string(id) + R"(","cwd":")" + std::string(cwd) +
             "\"}\n";
    };
    // The cwd in the header ties a file to its workspace: both workspaces have files in this
    // store, and the folder "p" names neither.
    put(".pi/agent/sessions/p/1.jsonl", header("pi-1", "/src/web"), 610);
    put(".pi/agent/sessions/p/2.jsonl", header("pi-1", "/src/web"), 620);
    put(".pi/agent/sessions/3.jsonl", header("pi-3", "/src/api"), 630);
    // This store lies under root() instead of the home folder, hence put_at with a full path.
    put_at(root() / "agents/qb-agent/sessions/1.jsonl", header("qb-1", "/src/web"), 710);
    put_at(root() / "agents/qb-agent/sessions/2.jsonl", header("qb-2", "/src/api"), 720);
    // No opencode database and no opencode program: OpenCode lists nothing.
    env_.set("PATH", (home() / "no-programs").string());
  }
};

// Expected lists are newest first. An id without a reader, such as "kiro", gives an empty list and
// not an error.
TEST_F(AgentSessionListings, EveryAgentListsItsOwnStore) {
  const struct {
    const char* agent;
    Lines web;
  } cases[] = {
      {"codex", {"codex:cx-2@120", "codex:cx-1@110"}},
      {"claude", {"claude:cl-2@220", "claude:cl-1@210"}},
      {"gemini", {"gemini:gm-2@320", "gemini:gm-1@310"}},
      {"qwen-code", {"qwen-code:qw-1@410"}},
      {"cursor", {"cursor:cu-2@520", "cursor:cu-1@510"}},
      {"pi", {"pi:pi-1@620"}},
      {"qb-agent", {"qb-agent:qb-1@710"}},
      {"opencode", {}},
      {"kiro", {}},
      {"Claude", {}},  // readers are chosen by exact id
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(list_agent_sessions(c.agent, "/src/web", kNoLimit, false)), c.web) << c.agent;
  }
  // The Pi session in two files is listed once, from the newer file.
  EXPECT_EQ(ids(list_agent_sessions("pi", "/src/api", kNoLimit, false)), (Lines{"pi:pi-3@630"}));
}

TEST_F(AgentSessionListings, ObservedLaunchesAndArchiveMarksAreMerged) {
  // Recorded with a trailing slash but listed below as "/src/web", so the two spellings must count
  // as one workspace.
  ASSERT_TRUE(record_observed_session("L1", "claude", "work", std::filesystem::path("/src/web/"),
                                      "cl-1", "mcp"));
  ASSERT_TRUE(record_observed_session("L2", "kiro", std::nullopt, std::filesystem::path("/src/web"),
                                      "ki-1", "route"));
  // Marks a session whose file stays in the live folder: it must vanish from the plain listing and
  // come back with "*" when archived entries are asked for.
  ASSERT_TRUE(archive_session("codex", "/src/web", "cx-1"));

  const auto claude = list_agent_sessions("claude", "/src/web", kNoLimit, false);
  ASSERT_EQ(claude.size(), 2u);
  // The observed launch is newer than the transcript: it replaces it, with its profile.
  EXPECT_EQ(claude[0].session_id, "cl-1");
  EXPECT_EQ(claude[0].source, "quillbay-mcp");
  EXPECT_EQ(claude[0].profile_id, "work");
  // No reader is registered for kiro, so this entry can come only from the recorded launch.
  EXPECT_EQ(ids(list_agent_sessions("kiro", "/src/web", kNoLimit, false)).size(), 1u);

  EXPECT_EQ(ids(list_agent_sessions("codex", "/src/web", kNoLimit, false)),
            (Lines{"codex:cx-2@120"}));
  EXPECT_EQ(ids(list_agent_sessions("codex", "/src/web", kNoLimit, true)),
            (Lines{"codex:cx-2@120", "codex:cx-1@110*"}));

  rt::Runtime runtime;
  const std::vector<std::filesystem::path> both{"/src/web", "/src/api"};
  EXPECT_EQ(ids(runtime.block_on(list_sessions_for_workspaces("codex", both, kNoLimit, true))),
            (Lines{"codex:cx-3@130", "codex:cx-2@120", "codex:cx-1@110*"}));
  // The limit counts per workspace: 1 with two workspaces gives two entries. The recorded launch
  // of cl-1 does not move it ahead of cl-2 here, unlike in the direct listing above.
  EXPECT_EQ(ids(runtime.block_on(list_sessions_for_workspaces("claude", both, 1, false))),
            (Lines{"claude:cl-3@230", "claude:cl-2@220"}));
  EXPECT_EQ(ids(runtime.block_on(list_sessions("pi", "/src/web", kNoLimit, false))),
            (Lines{"pi:pi-1@620"}));
  // The session must belong to the given workspace: qb-2 exists, but in /src/api, so the second
  // lookup finds nothing.
  EXPECT_TRUE(runtime.block_on(list_for_route("qb-agent", "/src/web", "qb-1")));
  EXPECT_FALSE(runtime.block_on(list_for_route("qb-agent", "/src/web", "qb-2")));
}

TEST_F(AgentSessionListings, ProfilesOfObservedLaunchesFillTheAsynchronousListing) {
  ASSERT_TRUE(record_observed_session("L1", "cursor", "p1", std::filesystem::path("/src/web"),
                                      "cu-1", "mcp"));
  rt::Runtime runtime;
  // cu-1 gains the profile "p1" but keeps its file time 510 and its place after cu-2.
  EXPECT_EQ(ids(runtime.block_on(list_sessions("cursor", "/src/web", kNoLimit, false))),
            (Lines{"cursor:cu-2@520", "cursor:cu-1@510+p1"}));
}

}  // namespace
}  // namespace qb::launch_sessions
