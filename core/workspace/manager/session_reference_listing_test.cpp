// Test label: concurrent

#include <gtest/gtest.h>

#include "core/launch_sessions/listing.h"
#include "core/launch_sessions/test_support.h"
#include "core/rt/runtime.h"
#include "core/workspace/manager/session_reference.h"

namespace qb::workspace::manager {
namespace {

// The agent "fake-agent" lists a fixed set of sessions in /w; the threads record one more.
class ResolveSession : public launch_sessions::testing::StoreTest {
 protected:
  // Registers a reader for a made-up agent and records a single session under one thread, so each
  // source can be reached by its own reference.
  void SetUp() override {
    launch_sessions::testing::StoreTest::SetUp();
    launch_sessions::register_session_reader(
        "fake-agent", {[](const std::filesystem::path& w, bool) {
                         std::vector<launch_sessions::LaunchSessionEntry> out;
                         // Lists nothing for another directory, so the listed cases also prove
                         // that the workspace directory is passed through.
                         if (w != "/w") return out;
                         // The two twins share their first eight characters, "twinlist", which
                         // makes that short form ambiguous.
                         for (const char* id : {"listed01-a", "twinlist-1", "twinlist-2"})
                           out.push_back({"fake-agent", id, "t", "/w", "fake-agent", {}, 1, false});
                         return out;
                       },
                       {}});
    threads::ThreadRecord thread;
    thread.thread_id = WorkspaceThreadId("wt_00001");
    thread.workspace_id = WorkspaceId("ws");
    thread.agent_sessions[key_].push_back({"fake-agent", std::nullopt, "listed01-a", "t1"});
    projection_.threads[thread.thread_id] = thread;
  }
  // The reader is registered outside the fixture and would otherwise remain for later tests.
  void TearDown() override {
    launch_sessions::unregister_session_reader("fake-agent");
    launch_sessions::testing::StoreTest::TearDown();
  }

  std::expected<std::string, std::string> resolve(std::string_view reference) {
    return runtime_.block_on(
        resolve_session(projection_, WorkspaceId("ws"), "/w", key_, reference));
  }

  rt::Runtime runtime_;
  // Used both to record the session and to resolve, so the recorded case hits the exact key.
  threads::HostBinding key_{"fake-agent", std::nullopt};
  threads::ThreadProjection projection_;
};

// Blank text ends before any lookup. "wt_00001" matches no session and so reaches the thread pass.
// The full "twinlist-2" is unambiguous because its twin matches neither in full nor in short form.
// "brand-new" fails every pass and comes back trimmed.
TEST_F(ResolveSession, RecordedThenListedThenAsTyped) {
  EXPECT_EQ(resolve("  \n"), "");
  EXPECT_EQ(resolve(" listed01 "), "listed01-a");  // recorded, trimmed
  EXPECT_EQ(resolve("wt_00001"), "listed01-a");    // by its thread
  EXPECT_EQ(resolve("twinlist-2"), "twinlist-2");  // listed only
  EXPECT_EQ(resolve("twinlist").error(),
            "session 'twinlist' is ambiguous; use the full session id");
  EXPECT_EQ(resolve(" brand-new "), "brand-new");
}

}  // namespace
}  // namespace qb::workspace::manager
