/*
 * Checks which thread runtimes are listed, in what order and with which routes, against a real
 * manager on a temporary data directory. The fixture starts the manager with instant hosts and
 * registers one workspace; its helpers then create threads, attach routes and start hosts. Each of
 * the manager tests brings runtimes into a chosen state and compares what the listing returns. The
 * last test needs no manager and calls the two route functions directly.
 */
#include "core/workspace/manager/runtime_listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/log/log.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/manager/manager_test_support.h"

namespace qb::workspace::manager {
namespace {

namespace stdfs = std::filesystem;
using threads::HostBinding;
using threads::ThreadEvent;
using threads::attachment::RouteAttachment;
using threads::attachment::RouteAttachmentEvent;
using threads::attachment::RouteKey;
using threads::attachment::RouteVisibility;
using threads::runtime::AcpError;
using threads::runtime::Json;
using threads::runtime::PromptOutcome;

using testing::InstantHost;

// The second field is the same for every route built here, so these routes differ by kind and chat
// id alone.
RouteKey route(std::string kind, std::string chat) {
  return RouteKey{std::move(kind), "inst", std::move(chat), {}, {}};
}

class RuntimeListingTest : public testing::ManagerTest {
 protected:
  // Starts the manager itself, because the host factory has to be in the options by then. The
  // project directory is created before it is registered as a workspace, and the threads made
  // later need that workspace's id.
  void SetUp() override {
    TempDataDirTest::SetUp();
    ManagerOptions options;
    // Each call makes a new host, so threads share none.
    options.hosts = [] { return std::make_shared<InstantHost>(); };
    start_manager(std::move(options));
    stdfs::create_directories(root() / "proj");
    workspace_ = run(manager_->register_workspace(root() / "proj")).value();
  }
  // The thread is appended to the workspace before its runtime is asked for. The runtime it
  // returns has no host yet and has run no prompt, so it is not listed until a test changes that.
  ThreadRuntimeHandle thread() {
    auto t =
        manager_->create_thread(workspace_.workspace_id, std::nullopt, HostBinding{"codex", {}});
    EXPECT_TRUE(run(manager_->append_workspace_thread(t)).has_value());
    return run(manager_->thread_runtime(t.thread_id)).value();
  }
  // Goes through the attachment store, the same one the listing takes its snapshot from. The
  // visibility is set on the event afterwards because the factory call takes none; std::get would
  // throw if the event were of another kind.
  void attach(const ThreadRuntimeHandle& rt, RouteKey key,
              RouteVisibility visibility = RouteVisibility::Visible) {
    auto event = RouteAttachmentEvent::attached(std::move(key), workspace_.workspace_id,
                                                rt->thread_snapshot().thread_id);
    std::get<RouteAttachmentEvent::Attached>(event.kind).visibility = visibility;
    ASSERT_TRUE(run(manager_->attachment_store().append(event)).has_value());
  }
  // Brings up a host without sending a prompt, so a live host is the one reason for the runtime to
  // be listed.
  void live_host(const ThreadRuntimeHandle& rt) {
    ASSERT_TRUE(run(rt->ensure_host(route("telegram", "c"), nullptr, std::nullopt, true)));
  }
  std::vector<ThreadRuntimeView> listed() { return run(manager_->list_thread_runtimes()); }

  Workspace workspace_;
};

// Four threads cover the filter: idle, live, failed and closed. Only the live and the failed one
// may remain.
TEST_F(RuntimeListingTest, ListsOnlyBusyOrFailedOrLiveRuntimesOfOpenThreads) {
  auto idle = thread();
  EXPECT_TRUE(listed().empty());

  auto live = thread();
  live_host(live);
  // Attached out of order, so the expected tui, chat-a, chat-b can come only from the sort.
  attach(live, route("web", "chat-b"));
  attach(live, route("web", "chat-a"));
  attach(live, route("tui", "x"));
  // "aaa:hidden" sorts before every visible route, yet it must be neither listed nor chosen as
  // primary while a visible one exists.
  attach(live, route("aaa", "hidden"), RouteVisibility::Hidden);

  auto failed = thread();
  // The text "fail" makes the host refuse the prompt; the error stays behind in the status as
  // "boom", and the text is recorded as the thread's first prompt.
  auto outcome =
      run(failed->send_prompt(route("telegram", "c"), std::nullopt,
                              Json::array({{{"type", "text"}, {"text", "fail"}}}), nullptr));
  ASSERT_FALSE(outcome.has_value());
  // "web:z" is attached first but "qq:y" sorts first, which shows that the hidden fallback follows
  // the sort and not the order of attachment.
  attach(failed, route("web", "z"), RouteVisibility::Hidden);
  attach(failed, route("qq", "y"), RouteVisibility::Hidden);

  auto closed = thread();
  // With a live host this runtime would pass the status filter, so its absence proves the check
  // for closed threads.
  live_host(closed);
  ASSERT_TRUE(run(threads::store::append_event(
      manager_->thread_store(),
      ThreadEvent::closed(closed->thread_snapshot().thread_id, std::string("user closed")))));

  const auto views = listed();
  ASSERT_EQ(views.size(), 2u);
  // The most recently updated thread first: the failed prompt recorded its first prompt last.
  EXPECT_GE(views[0].updated_at, views[1].updated_at);
  // Looked up by thread id and not by position, since equal update times would leave the order of
  // the two open.
  const ThreadRuntimeView* of_live = nullptr;
  const ThreadRuntimeView* of_failed = nullptr;
  for (const auto& v : views) {
    if (v.status.thread_id == live->thread_snapshot().thread_id) of_live = &v;
    if (v.status.thread_id == failed->thread_snapshot().thread_id) of_failed = &v;
  }
  ASSERT_TRUE(of_live && of_failed);
  EXPECT_EQ(of_live->routes,
            (std::vector{route("tui", "x"), route("web", "chat-a"), route("web", "chat-b")}));
  EXPECT_EQ(of_live->primary_route, route("tui", "x"));
  EXPECT_TRUE(of_live->status.live_host.has_value());
  // Only hidden routes: none listed, the first by display text is the primary one.
  EXPECT_TRUE(of_failed->routes.empty());
  EXPECT_EQ(of_failed->primary_route, route("qq", "y"));
  EXPECT_EQ(of_failed->status.last_error, "boom");
  EXPECT_EQ(of_failed->first_user_prompt, "fail");
  EXPECT_EQ(of_failed->created_at, failed->thread_snapshot().created_at);
}

TEST_F(RuntimeListingTest, AnUnreadableThreadLogGivesAnEmptyListAndOneWarning) {
  auto live = thread();
  live_host(live);
  // Shows that the thread is listed while the log is readable, so the empty list further down
  // comes from the broken line.
  ASSERT_EQ(listed().size(), 1u);
  std::ofstream(threads_log(), std::ios::app) << "not json\n";
  // Set up after the first listing, so it captures the failing one. The direct call at the end
  // runs after the count and returns the error instead of logging it.
  log::CaptureSink logs;
  EXPECT_TRUE(listed().empty());
  int warnings = 0;
  for (const auto& r : logs.records())
    if (r.message == "failed to list workspace thread runtimes") ++warnings;
  EXPECT_EQ(warnings, 1);
  EXPECT_FALSE(run(manager_->thread_runtime_views()).has_value());
}

// By display text the input is "web:a", "web:ab" (hidden), "web:a", "w:zz". The sort gives "w:zz",
// the two "web:a" in input order, then "web:ab", and the filter drops the last.
TEST(RouteKeyOrder, SortsStablyByDisplayTextAndKeepsVisibleOnes) {
  auto attachment = [](RouteKey key, RouteVisibility v) {
    return RouteAttachment{std::move(key), WorkspaceId("ws_1"), WorkspaceThreadId("wt_1"), "t", v};
  };
  RouteKey first_instance{"web", "one", "a", {}, {}};
  RouteKey second_instance{"web", "two", "a", {}, {}};
  // The second instance goes in first, so an unstable sort or one that also compared instances
  // could swap the pair.
  const auto sorted = sort_route_keys({attachment(second_instance, RouteVisibility::Visible),
                                       attachment(route("web", "ab"), RouteVisibility::Hidden),
                                       attachment(first_instance, RouteVisibility::Visible),
                                       attachment(route("w", "zz"), RouteVisibility::Visible)});
  // "w:zz" < "web:a" (':' sorts before 'e'); equal texts keep their order; a prefix sorts first.
  EXPECT_EQ(visible_route_keys(sorted),
            (std::vector{route("w", "zz"), second_instance, first_instance}));
  EXPECT_EQ(sorted[3].route, route("web", "ab"));
}

}  // namespace
}  // namespace qb::workspace::manager
