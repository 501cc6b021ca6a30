/*
 * Checks both session walks against one fixture of four threads. Three belong to workspace "ws",
 * one of them closed, and the fourth to "WS". The helpers collect every yielded id into a vector,
 * so the expectations cover order and repeats as well as membership.
 */
#include "core/workspace/threads/observed_sessions.h"

#include <gtest/gtest.h>

#include <vector>

namespace qb::workspace::threads {
namespace {

// Copies each binding's agent and profile into its sessions, so the map key and the records
// beneath it agree.
ThreadRecord thread(std::string workspace, bool closed,
                    std::vector<std::pair<HostBinding, std::vector<std::string>>> sessions) {
  ThreadRecord record;
  record.workspace_id = WorkspaceId(std::move(workspace));
  record.status = closed ? ThreadStatus::Closed : ThreadStatus::Open;
  for (auto& [binding, ids] : sessions) {
    auto& list = record.agent_sessions[binding];
    for (auto& id : ids) list.push_back({binding.agent_id, binding.profile_id, id, "t"});
  }
  return record;
}

class ObservedSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    const HostBinding codex{"codex", std::nullopt};
    const HostBinding codex_p1{"codex", "p1"};
    const HostBinding claude{"claude", std::nullopt};
    // The third codex id opens with eight letters of two UTF-8 bytes each; a short form cut at 8
    // bytes would hold only four of them.
    projection_.threads[WorkspaceThreadId("t1")] = thread(
        "ws", false, {{codex, {"abcdefgh-1111", "short", "ÄÖÜäöüßé-x"}}, {claude, {"cl-1"}}});
    projection_.threads[WorkspaceThreadId("t2")] =
        thread("ws", false, {{codex, {"abcdefgh-2222", "abcdefgh-1111"}}, {codex_p1, {"p-1"}}});
    projection_.threads[WorkspaceThreadId("t3")] =
        thread("ws", true, {{codex, {"abcdefgh-3333"}}, {HostBinding{"gemini", {}}, {"g"}}});
    // Differs from "ws" only in case, so a case-insensitive comparison would let "abcdefgh-4444"
    // and "pi" into the results.
    projection_.threads[WorkspaceThreadId("t4")] =
        thread("WS", false, {{codex, {"abcdefgh-4444"}}, {HostBinding{"pi", {}}, {"x"}}});
  }

  std::vector<std::string> matching(const HostBinding& binding, std::string_view reference,
                                    bool include_closed = true) const {
    std::vector<std::string> out;
    matching_session_ids(projection_, WorkspaceId("ws"), include_closed, binding, reference,
                         [&](const std::string& id) { out.push_back(id); });
    return out;
  }

  ThreadProjection projection_;
};

using Ids = std::vector<std::string>;

TEST_F(ObservedSessions, ReferencesMatchWholeIdsOrTheirShortForm) {
  const HostBinding codex{"codex", std::nullopt};
  // One hit comes from t1, two from t2 in stored order and one from the closed t3; "abcdefgh-1111"
  // appears twice because two threads hold it.
  EXPECT_EQ(matching(codex, "abcdefgh"),
            (Ids{"abcdefgh-1111", "abcdefgh-2222", "abcdefgh-1111", "abcdefgh-3333"}));
  EXPECT_EQ(matching(codex, "abcdefgh", false),
            (Ids{"abcdefgh-1111", "abcdefgh-2222", "abcdefgh-1111"}));
  EXPECT_EQ(matching(codex, "abcdefgh-2222"), (Ids{"abcdefgh-2222"}));
  EXPECT_EQ(matching(codex, "abcdefg"), Ids{});  // a shorter prefix is no reference
  EXPECT_EQ(matching(codex, "short"), (Ids{"short"}));
  EXPECT_EQ(matching(codex, "shor"), Ids{});
  EXPECT_EQ(matching(codex, "ÄÖÜäöüßé"), (Ids{"ÄÖÜäöüßé-x"}));  // characters, not bytes
  EXPECT_EQ(matching(HostBinding{"codex", "p1"}, "p-1"), (Ids{"p-1"}));
  EXPECT_EQ(matching(codex, "p-1"), Ids{});  // another profile is another key
  // The profile "p1" holds only "p-1"; the sessions stored for codex without a profile are not
  // searched as a fallback.
  EXPECT_EQ(matching(HostBinding{"codex", "p1"}, "abcdefgh"), Ids{});
}

TEST_F(ObservedSessions, AgentsWithObservedSessions) {
  const auto agents = [&](bool include_closed) {
    Ids out;
    observed_agent_ids(projection_, WorkspaceId("ws"), include_closed,
                       [&](const std::string& id) { out.push_back(id); });
    return out;
  };
  // Bindings come sorted, so claude precedes codex in t1 although it was listed second. Then t2
  // gives codex for each of its two bindings, and t3 adds codex and gemini.
  EXPECT_EQ(agents(true), (Ids{"claude", "codex", "codex", "codex", "codex", "gemini"}));
  EXPECT_EQ(agents(false), (Ids{"claude", "codex", "codex", "codex"}));
}

}  // namespace
}  // namespace qb::workspace::threads
