// Test label: concurrent

#include "core/launch_sessions/listing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "core/launch_sessions/archive_store.h"
#include "core/launch_sessions/observed_store.h"
#include "core/launch_sessions/test_support.h"
#include "core/rt/runtime.h"
#include "core/testing/files.h"
#include "core/testing/held_file.h"

namespace qb::launch_sessions {
namespace {

using qb::testing::write_file;

LaunchSessionEntry own(std::string session, std::string workspace, std::uint64_t at,
                       std::optional<std::string> profile = std::nullopt) {
  return {"claude", std::move(session), "title", std::move(workspace),
          "claude", std::move(profile), at,      false};
}

// "session@workspace", with "*" for an archived entry.
std::vector<std::string> summary(const std::vector<LaunchSessionEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.session_id + "@" + e.workspace + (e.archived ? "*" : ""));
  return out;
}

// The agent "claude" reads a fixed store: sessions in /w and /v. Observed launches and an
// archive mark are written as files.
class LaunchSessionsListing : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    store_ = {
        {"/w", {own("A", "/w", 100), own("B", "/w", 300), own("C", "/w", 200)}},
        {"/v",
         {own("D", "/v", 50), own("E", "/v", 60), own("F", "/v", 70, "mine"), own("B", "/v", 400),
          own("G", "/v", 60)}},
    };
    register_session_reader(
        "claude", {[this](const std::filesystem::path& w, bool) {
                     auto it = store_.find(w.string());
                     return it == store_.end() ? std::vector<LaunchSessionEntry>{} : it->second;
                   },
                   {}});
    const auto record = [](std::string_view launch, std::string_view agent,
                           std::string_view session, std::string_view workspace, std::uint64_t at,
                           std::string_view profile) {
      return fmt::format(R"({{"launchId":"{}","agentId":"{}","profileId":"{}","sessionId":"{}",)"
                         R"("workspace":"{}","source":"mcp","createdAt":1,"updatedAt":{}}})",
                         launch, agent, profile, session, workspace, at);
    };
    write_file(observed_store_path(), "{\"sessions\":[" +
                                          record("L1", "claude", "A", "/w", 250, "p1") + "," +
                                          record("L2", "claude", "B", "/w", 300, "p2") + "," +
                                          record("L3", "claude", "", "/w", 900, "p3") + "," +
                                          record("L4", "codex", "X", "/w", 900, "p4") + "," +
                                          record("L5", "claude", "Y", "/elsewhere", 900, "p5") +
                                          "," + record("L6", "claude", "Z", "/w", 150, "p6") + "," +
                                          record("L7", "claude", "E", "/v", 10, "p7") + "," +
                                          record("L8", "claude", "F", "/v", 10, "p8") + "]}");
    ASSERT_TRUE(archive_session("claude", "/v", "C").has_value());
  }
  void TearDown() override {
    unregister_session_reader("claude");
    testing::StoreTest::TearDown();
  }

  std::map<std::string, std::vector<LaunchSessionEntry>> store_;
};

TEST_F(LaunchSessionsListing, BlockingListingMergesObservedLaunches) {
  struct Case {
    std::string agent, workspace;
    std::size_t limit;
    bool archived;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // A: the observed launch (250) is newer than the agent's entry (100); B: equal times keep
      // the agent's entry; L3-L5 contribute nothing; Z is known only from its launch.
      {"claude", "/w", kNoLimit, false, {"B@/w", "A@/w", "Z@/w"}},
      {"claude", "/w", kNoLimit, true, {"B@/w", "A@/w", "C@/w*", "Z@/w"}},
      {"claude", "/w/", 2, false, {"B@/w", "A@/w"}},
      {"claude", "/w", 0, true, {}},
      // An alias has no reader of its own but finds the launches of its catalog id.
      {"claude-code", "/w", kNoLimit, false, {"B@/w", "A@/w", "Z@/w"}},
      {"kiro", "/w", kNoLimit, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summary(list_agent_sessions(c.agent, c.workspace, c.limit, c.archived)), c.want)
        << c.agent << " " << c.workspace << " " << c.limit << " " << c.archived;
  }

  const auto entries = list_agent_sessions("claude", "/w", kNoLimit, false);
  const LaunchSessionEntry observed{"claude", "A", "w A", "/w", "quillbay-mcp", "p1", 250, false};
  EXPECT_EQ(entries[1], observed);
  EXPECT_EQ(entries[0], own("B", "/w", 300));

  EXPECT_EQ(list_for_preview("claude", "/w"), own("B", "/w", 300));
  ASSERT_TRUE(archive_session("claude", "/w", "B").has_value());
  ASSERT_TRUE(archive_session("claude", "/w", "A").has_value());
  ASSERT_TRUE(archive_session("claude", "/w", "Z").has_value());
  EXPECT_EQ(list_for_preview("claude", "/w"), std::nullopt);
  ASSERT_TRUE(unarchive_session("claude", "/", "Z").has_value());
  EXPECT_EQ(list_for_preview("claude", "/w")->session_id, "Z");
}

TEST_F(LaunchSessionsListing, AsynchronousListingLimitsPerWorkspaceAndFillsProfiles) {
  rt::Runtime runtime;
  struct Case {
    std::vector<std::filesystem::path> workspaces;
    std::size_t limit;
    bool archived;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // B of /v (400) wins over B of /w and counts against /v; G and E tie and keep their order.
      {{"/w", "/v"}, 3, false, {"B@/v", "A@/w", "F@/v", "E@/v"}},
      {{"/w", "/v"}, 2, true, {"B@/v", "C@/w*", "A@/w", "F@/v"}},
      {{"/w", "/v"}, kNoLimit, false, {"B@/v", "A@/w", "F@/v", "E@/v", "G@/v", "D@/v"}},
      {{"/w"}, 1, false, {"B@/w"}},
      {{"/w", "/v"}, 0, true, {}},
      {{}, kNoLimit, true, {}},
  };
  for (const Case& c : cases) {
    auto got =
        runtime.block_on(list_sessions_for_workspaces("claude", c.workspaces, c.limit, c.archived));
    EXPECT_EQ(summary(got), c.want) << c.limit << " " << c.archived;
  }

  // Observed launches only lend profiles here: A gets p1, F keeps its own, E gets p7; Z is not
  // listed.
  auto entries = runtime.block_on(list_sessions("claude", "/w", kNoLimit, false));
  EXPECT_EQ(summary(entries), (std::vector<std::string>{"B@/w", "A@/w"}));
  EXPECT_EQ(entries[0].profile_id, "p2");
  EXPECT_EQ(entries[1].profile_id, "p1");
  EXPECT_EQ(entries[1].source, "claude");
  auto both = runtime.block_on(list_sessions_for_workspaces("claude", {"/v"}, kNoLimit, false));
  EXPECT_EQ(both[1].profile_id, "mine");
  EXPECT_EQ(both[2].profile_id, "p7");

  EXPECT_TRUE(runtime.block_on(list_for_route("claude", "/w", "C")));
  EXPECT_FALSE(runtime.block_on(list_for_route("claude", "/w", "Z")));
}

// The observed launches and the archive are files: read on the blocking pool, so the runtime
// thread goes on while either read waits, and the listing is the one of a plain run.
TEST_F(LaunchSessionsListing, StoresAreReadOffTheRuntimeThread) {
  rt::Runtime runtime;
  for (const auto& file : {observed_store_path(), archive_store_path()}) {
    SCOPED_TRACE(file.string());
    const auto plain = runtime.block_on(list_sessions("claude", "/v", kNoLimit, true));
    const std::string content = qb::testing::read_file(file);
    std::filesystem::remove(file);
    qb::testing::HeldFile held(file);
    auto listing = runtime.spawn(list_sessions("claude", "/v", kNoLimit, true));
    ASSERT_TRUE(held.wait_for_reader());
    EXPECT_TRUE(qb::testing::runs_within(runtime.executor()));
    held.restore(content);
    auto got = runtime.block_on(listing.join());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, plain);
  }
}

TEST_F(LaunchSessionsListing, FailingReaderAndMultiWorkspaceReader) {
  rt::Runtime runtime;
  register_session_reader(
      "opencode", {[](const std::filesystem::path&, bool) -> std::vector<LaunchSessionEntry> {
                     throw std::runtime_error("database is locked");
                   },
                   {}});
  EXPECT_TRUE(runtime.block_on(list_sessions("opencode", "/w", kNoLimit, true)).empty());

  // A reader of one shared store is asked once, with every workspace.
  int calls = 0;
  register_session_reader("opencode",
                          {{}, [&](std::span<const std::filesystem::path> ws, bool) {
                             ++calls;
                             std::vector<LaunchSessionEntry> out;
                             for (const auto& w : ws)
                               out.push_back(own("s-" + w.filename().string(), w.string(), 1));
                             return out;
                           }});
  auto got =
      runtime.block_on(list_sessions_for_workspaces("opencode", {"/a", "/b"}, kNoLimit, true));
  EXPECT_EQ(summary(got), (std::vector<std::string>{"s-a@/a", "s-b@/b"}));
  EXPECT_EQ(calls, 1);
  unregister_session_reader("opencode");
}

}  // namespace
}  // namespace qb::launch_sessions
