// Test label: concurrent

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include "core/config/paths.h"
#include "core/log/log.h"
#include "core/testing/files.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/manager/manager_test_support.h"
#include "core/workspace/threads/store.h"

namespace qb::workspace::manager {
namespace {

namespace stdfs = std::filesystem;
using threads::HostBinding;

// Leaves the last two RouteKey fields empty, so routes built here differ by kind, instance and
// chat alone. A test that needs an actor fills in RouteKey directly.
RouteKey route(std::string kind, std::string instance, std::string chat) {
  return RouteKey{std::move(kind), std::move(instance), std::move(chat), std::nullopt,
                  std::nullopt};
}

// The tests drive the manager's coroutines to their end through run() and then check the state
// left behind: the thread log, the attachments, the runtime registry and the map of prepared
// threads. The helpers below read or seed that state.
class RouteOpsTest : public testing::ManagerTest {
 protected:
  // Names TempDataDirTest::SetUp directly, so the manager is started here with this fixture's own
  // options, after the base step has run.
  void SetUp() override {
    TempDataDirTest::SetUp();
    // Nothing here prompts a thread, so no runtime ever asks for a host.
    start_manager(ManagerOptions{[] { return std::shared_ptr<threads::runtime::ThreadHost>(); }});
  }

  // A failure is recorded with its whole error chain but does not end the test; the caller gets
  // null instead. Callers therefore assert on the handle before they dereference it. Tests that
  // expect a failure call open_route themselves.
  ThreadRuntimeHandle open(const RouteKey& r) {
    auto opened = run(manager_->open_route(r));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().chained());
    return opened.value_or(nullptr);
  }
  // Returns nullopt when the route has no attachment; a failed lookup is not folded into that
  // answer, since value() is taken first. Hidden attachments are found as well.
  std::optional<WorkspaceThreadId> attached_thread(const RouteKey& r) {
    auto found = run(manager_->find_route_attachment(r)).value();
    if (!found) return std::nullopt;
    return found->thread_id;
  }
  // Closed threads stay in the projection with status Closed, so its size counts all threads
  // logged so far, not just the open ones.
  ThreadProjection threads_now() { return run(manager_->load_thread_projection()).value(); }
  std::size_t pending_count() {
    // The manager is passed as an argument, not captured: the lambda object is a temporary, and a
    // coroutine reads captures through that object, while its parameters live in the coroutine
    // frame.
    return run([](WorkspaceManager& m) -> boost::asio::awaitable<std::size_t> {
      auto map = co_await m.pending_route_threads().lock();
      co_return map->size();
    }(*manager_));
  }
  // Puts a thread straight into the pending map, as if it had been prepared for the route; nothing
  // is logged or attached. An entry already there for the same route is replaced.
  void prepare(const RouteKey& r, WorkspaceThread thread) {
    // Route and thread are taken by value, so the coroutine owns its copies and can move them into
    // the map once it holds the lock.
    run([](WorkspaceManager& m, RouteKey r, WorkspaceThread t) -> boost::asio::awaitable<void> {
      auto map = co_await m.pending_route_threads().lock();
      map->insert_or_assign(std::move(r), std::move(t));
    }(*manager_, r, std::move(thread)));
  }
  // A logged codex thread in the workspace of root()/proj, attached to `r`; not started.
  WorkspaceThread logged_attached_thread(const RouteKey& r) {
    // The append has to be there as well as the attach: attach_route accepts a thread id that was
    // never logged, and a later lookup would then drop the attachment instead of starting a
    // runtime.
    auto workspace = workspace_of(root() / "proj");
    auto thread = manager_->create_thread(workspace.workspace_id, std::nullopt, {"codex", {}});
    EXPECT_TRUE(run(manager_->append_workspace_thread(thread)).has_value());
    EXPECT_TRUE(
        run(manager_->attach_route(r, workspace.workspace_id, thread.thread_id)).has_value());
    return thread;
  }
  Workspace workspace_of(const stdfs::path& dir) {
    stdfs::create_directories(dir);
    return run(manager_->register_workspace(dir)).value();
  }
};

TEST(PreviewRouteId, OnlyTheWebPreviewPrefixWithAnIdCounts) {
  // The match is exact and case-sensitive: kind and instance must both be "web" and the chat must
  // start with "ws_preview_". What follows is the id, so "ws_preview_abc" gives "abc". A bare
  // prefix gives nullopt, not an empty id.
  const struct {
    RouteKey route;
    std::optional<std::string_view> id;
  } cases[] = {
      {route("web", "web", "ws_preview_abc"), "abc"},
      {route("web", "web", "ws_preview_x"), "x"},
      {route("web", "web", "ws_preview_"), std::nullopt},
      {route("web", "web", "preview_abc"), std::nullopt},
      {route("web", "web", "WS_PREVIEW_abc"), std::nullopt},
      {route("web", "tui", "ws_preview_abc"), std::nullopt},
      {route("tui", "web", "ws_preview_abc"), std::nullopt},
      {route("Web", "web", "ws_preview_abc"), std::nullopt},
  };
  for (const auto& c : cases) {
    // All cases share this one check, so the message spells out the route to show which row
    // failed.
    EXPECT_EQ(preview_route_id(c.route), c.id)
        << c.route.channel_kind << "/" << c.route.channel_instance_id << "/" << c.route.chat_id;
  }
}

TEST_F(RouteOpsTest, WebRouteGetsOneThreadInTheGeneralWorkspace) {
  // "ws_preview_" with no id is an ordinary web route.
  const RouteKey web = route("web", "web", "ws_preview_");
  auto runtime = open(web);
  ASSERT_NE(runtime, nullptr);
  const auto status = runtime->status();
  EXPECT_EQ(status.workspace_id, general_workspace_id());
  // The expected agent and profile are asked from the manager instead of being written out, so the
  // test holds whatever the configured defaults are.
  const RouteDefaults defaults = run(manager_->resolve_route_defaults(web));
  EXPECT_EQ(status.agent_id, defaults.agent_id);
  EXPECT_EQ(status.profile_id, defaults.profile_id);
  EXPECT_EQ(attached_thread(web), status.thread_id);
  EXPECT_EQ(threads_now().threads.size(), 1u);

  // Opened again: the same runtime, nothing new written.
  EXPECT_EQ(open(web), runtime);
  EXPECT_EQ(threads_now().threads.size(), 1u);
}

TEST_F(RouteOpsTest, ImRouteWorksInItsSanitisedFolderBelowIm) {
  // The slash in the kind is the point: it must become "_", giving the single folder "a_b" and not
  // "b" nested in "a". Instance and chat do not appear in the path.
  const RouteKey im = route("a/b", "bot", "chat");
  auto runtime = open(im);
  ASSERT_NE(runtime, nullptr);
  auto workspace = run(manager_->find_workspace(runtime->status().workspace_id)).value();
  ASSERT_TRUE(workspace.has_value());
  EXPECT_FALSE(workspace->is_general);
  EXPECT_EQ(workspace->cwd, normalize_cwd(root() / "workspaces" / "im" / "a_b"));
  EXPECT_EQ(runtime->cwd(), workspace->cwd);
}

TEST_F(RouteOpsTest, PreparedThreadIsCommittedOnceAndKeptWhenItsWriteFails) {
  const RouteKey web = route("web", "web", "ws_wt_prepared");
  // The general workspace has to exist first, because the prepared record carries its id.
  auto general = run(manager_->ensure_general_workspace(root())).value();
  auto prepared = manager_->create_thread(general.workspace_id, std::nullopt, {"gemini", "p1"});
  prepare(web, prepared);

  // An unreadable thread log makes the write fail; the prepared thread waits for the next try.
  stdfs::create_directories(threads_log().parent_path());
  std::ofstream(threads_log()) << "not a record\n";
  auto failed = run(manager_->open_route(web));
  ASSERT_FALSE(failed.has_value());
  // The failed open leaves both sides untouched: the entry is still pending and the route has no
  // attachment, so a retry starts from the same state.
  EXPECT_EQ(pending_count(), 1u);
  EXPECT_EQ(attached_thread(web), std::nullopt);

  // With the bad log gone the write can succeed. The id and agent checked below are those of the
  // prepared record, which shows that the retry committed that record and did not make a new
  // thread.
  stdfs::remove(threads_log());
  auto runtime = open(web);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->status().thread_id, prepared.thread_id);
  EXPECT_EQ(runtime->status().agent_id, "gemini");
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_EQ(attached_thread(web), prepared.thread_id);

  // The pending entry is used up by now, so this open goes through the attachment. It must find
  // the running runtime and log no second thread.
  EXPECT_EQ(open(web), runtime);
  EXPECT_EQ(threads_now().threads.size(), 1u);
}

TEST_F(RouteOpsTest, PreviewRouteUsesItsAttachedThreadElseThePreview) {
  const RouteKey preview = route("web", "web", "ws_preview_p1");
  // Calls open_route directly, since the helper would report the expected error as a test failure.
  auto opened = run(manager_->open_route(preview));
  ASSERT_FALSE(opened.has_value());
  // No preview of that slug is registered.
  EXPECT_EQ(opened.error().message(), "Preview p1 no longer exists");
  EXPECT_EQ(attached_thread(preview), std::nullopt);
  // The preview is looked up before anything is written, so the failed open leaves no thread log
  // behind.
  EXPECT_FALSE(stdfs::exists(threads_log()));

  auto workspace = workspace_of(root() / "site");
  // Attaches a thread to the route while preview p1 is still unregistered. The open that failed
  // above now succeeds, because an attached thread is used before the preview is looked up.
  auto runtime =
      run(manager_->create_route_thread(preview, workspace.workspace_id, {"claude", std::nullopt}))
          .value();
  EXPECT_EQ(open(preview), runtime);
}

TEST_F(RouteOpsTest, AttachmentsToMissingOrClosedThreadsAreDropped) {
  const RouteKey im = route("wecom", "bot", "chat");
  auto workspace = workspace_of(root() / "proj");
  // attach_route does not check that the thread exists, which is how a dangling attachment can be
  // set up here.
  ASSERT_TRUE(run(manager_->attach_route(im, workspace.workspace_id, WorkspaceThreadId("wt_gone")))
                  .has_value());
  // A missing thread is no error: the lookup succeeds with an empty result and, as a side effect,
  // detaches the route.
  auto none = run(manager_->runtime_for_route(im));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(attached_thread(im), std::nullopt);

  auto first = open(im);
  ASSERT_NE(first, nullptr);
  const auto first_id = first->status().thread_id;
  ASSERT_TRUE(run(first->close_thread(std::string("done"))).has_value());
  // Closing through the runtime leaves it in the registry, and a registered runtime is returned
  // without looking at the thread's status. It has to be removed for the lookup to reach the
  // closed record.
  manager_->runtime_registry().remove(first_id);

  auto dropped = run(manager_->runtime_for_route(im));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, std::nullopt);
  EXPECT_EQ(attached_thread(im), std::nullopt);
  // The lookup must not have started a new runtime for the closed thread on its way to dropping
  // the attachment.
  auto registered = run(manager_->runtime_registry().get(first_id)).value();
  EXPECT_EQ(registered, std::nullopt);

  // With the attachment gone the route counts as new, so opening it makes another thread and does
  // not revive the closed one.
  auto next = open(im);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next->status().thread_id, first_id);
}

TEST_F(RouteOpsTest, AttachedThreadWhoseRuntimeIsNotRunningIsStarted) {
  const RouteKey im = route("wecom", "bot", "chat");
  const WorkspaceThread thread = logged_attached_thread(im);

  // A cancel with nothing running is only logged; it starts the runtime on the way.
  log::CaptureSink logs;
  auto refused = run(manager_->cancel_route(im));
  ASSERT_TRUE(refused.has_value()) << refused.error().chained();
  // False means that nothing was cancelled. It is a successful result, not an error.
  EXPECT_FALSE(*refused);
  auto registered = run(manager_->runtime_registry().get(thread.thread_id)).value();
  ASSERT_TRUE(registered.has_value());
  // The runtime that the cancel started is the registered one, so a later open gets the same
  // handle and not a second runtime for the thread.
  EXPECT_EQ(open(im), *registered);
  const auto ignored = std::ranges::count_if(logs.records(), [](const log::Record& r) {
    return r.message == "ignored route cancel" && r.level == log::Level::Debug &&
           r.target == "common::workspace::manager::routes";
  });
  EXPECT_EQ(ignored, 1);

  // A route that was never attached: false, nothing logged and nothing written.
  auto unattached = run(manager_->cancel_route(route("wecom", "bot", "other")));
  ASSERT_TRUE(unattached.has_value());
  EXPECT_FALSE(*unattached);
  // The sink still holds the record of the first cancel, so a total of 1 means that the second
  // cancel logged none.
  EXPECT_EQ(
      std::ranges::count_if(
          logs.records(), [](const log::Record& r) { return r.message == "ignored route cancel"; }),
      1);
  // The one thread is the one logged at the start; cancelling the unattached route did not create
  // a thread for it.
  EXPECT_EQ(threads_now().threads.size(), 1u);
}

TEST_F(RouteOpsTest, CloseRouteClosesTheThreadForgetsItsRuntimeAndDetaches) {
  const RouteKey im = route("wecom", "bot", "chat");
  const WorkspaceThread thread = logged_attached_thread(im);

  // The runtime is not running: the route lookup starts it, then it is closed.
  auto closed = run(manager_->close_route(im, std::string("user closed")));
  ASSERT_TRUE(closed.has_value()) << closed.error().chained();
  EXPECT_EQ(threads_now().threads.at(thread.thread_id).status, threads::ThreadStatus::Closed);
  // The close is appended to the log as an event that carries the caller's reason, so it is the
  // last line.
  const auto lines = qb::testing::read_json_lines(threads_log());
  EXPECT_EQ(lines.back().at("event"), "closed");
  EXPECT_EQ(lines.back().at("reason"), "user closed");
  // Unlike a close made on the runtime itself, close_route also takes the runtime out of the
  // registry. If it stayed there, a lookup by thread could still hand out the closed one.
  EXPECT_EQ(run(manager_->runtime_registry().get(thread.thread_id)).value(), std::nullopt);
  EXPECT_EQ(attached_thread(im), std::nullopt);

  // Nothing attached any more: success, and nothing is published.
  auto notices = manager_->subscribe();
  EXPECT_TRUE(run(manager_->close_route(im, std::nullopt)).has_value());
  EXPECT_FALSE(notices.try_recv().has_value());
}

TEST_F(RouteOpsTest, RenewKeepsTheHostOfLocalChatsAndTakesRouteDefaultsElsewhere) {
  const std::string reason = "user started a new thread";
  const RouteKey web = route("web", "web", "chat");
  auto old_web = open(web);
  ASSERT_NE(old_web, nullptr);
  const auto web_status = old_web->status();
  // Renewing a web chat closes the old thread and attaches a new one with the same workspace and
  // agent.
  auto renewed = run(manager_->renew_route_thread(web, reason));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().chained();
  const auto new_status = (*renewed)->status();
  EXPECT_NE(new_status.thread_id, web_status.thread_id);
  EXPECT_EQ(new_status.workspace_id, web_status.workspace_id);
  EXPECT_EQ(new_status.agent_id, web_status.agent_id);
  EXPECT_EQ(attached_thread(web), new_status.thread_id);
  EXPECT_EQ(threads_now().threads.at(web_status.thread_id).status, threads::ThreadStatus::Closed);

  // An IM route whose thread runs another agent than the channel's default gets the default.
  const RouteKey im = route("wecom", "bot", "chat");
  auto workspace = workspace_of(root() / "proj");
  const RouteDefaults defaults = run(manager_->resolve_route_defaults(im));
  // Picks an agent that is sure to differ from the default: a default of "gemini" gives "codex",
  // and any other default gives "gemini". Only then does the check on the renewed agent tell the
  // default apart from a kept host.
  const std::string other = defaults.agent_id == "gemini" ? "codex" : "gemini";
  auto old_im =
      run(manager_->create_route_thread(im, workspace.workspace_id, HostBinding{other, {}}));
  ASSERT_TRUE(old_im.has_value()) << old_im.error().chained();
  auto renewed_im = run(manager_->renew_route_thread(im, reason));
  ASSERT_TRUE(renewed_im.has_value()) << renewed_im.error().chained();
  EXPECT_EQ((*renewed_im)->status().agent_id, defaults.agent_id);
  // The host changes to the default, but the workspace stays that of the old thread, not the
  // folder from the route defaults.
  EXPECT_EQ((*renewed_im)->status().workspace_id, workspace.workspace_id);

  // Without a thread: the default thread, and a thread prepared for the route stays prepared.
  const RouteKey fresh = route("wecom", "bot", "fresh");
  // Opening this route would commit the prepared thread. Renewing must pass it by, so the pending
  // count is still 1 at the end.
  prepare(fresh, manager_->create_thread(workspace.workspace_id, std::nullopt, {"codex", {}}));
  auto started = run(manager_->renew_route_thread(fresh, reason));
  ASSERT_TRUE(started.has_value()) << started.error().chained();
  EXPECT_EQ(attached_thread(fresh), (*started)->status().thread_id);
  EXPECT_EQ(pending_count(), 1u);
}

TEST_F(RouteOpsTest, AttachAndDetachPublishOneNoticeEach) {
  const RouteKey im = route("wecom", "bot", "chat");
  auto notices = manager_->subscribe();
  // Drains the queue, so each call counts the notices published since the call before it.
  auto count = [&] {
    int n = 0;
    while (notices.try_recv()) ++n;
    return n;
  };
  ASSERT_TRUE(
      run(manager_->attach_route(im, WorkspaceId("ws_1"), WorkspaceThreadId("wt_1"))).has_value());
  EXPECT_EQ(count(), 1);
  auto found = run(manager_->find_route_attachment(im)).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->visibility, threads::attachment::RouteVisibility::Visible);
  EXPECT_EQ(found->workspace_id, WorkspaceId("ws_1"));

  ASSERT_TRUE(run(manager_->detach_route(im)).has_value());
  ASSERT_TRUE(run(manager_->detach_route(im)).has_value());  // nothing attached: still fine
  // Two notices for two detaches: detach_route publishes even when nothing was attached.
  // close_route differs, as it publishes nothing for a route without an attachment.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(attached_thread(im), std::nullopt);
}

TEST_F(RouteOpsTest, AttachmentStoreFailuresNameTheirStep) {
  // A file where the state folder belongs: the attachment store cannot read or write.
  std::ofstream(root() / "state") << "";
  const RouteKey im = route("wecom", "bot", "chat");
  auto notices = manager_->subscribe();

  auto attached = run(manager_->attach_route(im, WorkspaceId("ws_1"), WorkspaceThreadId("wt_1")));
  ASSERT_FALSE(attached.has_value());
  // message() gives just the outer step, while chained() adds the causes after ": ". The chained
  // text is compared by its start, because the rest depends on where the store's file lies.
  EXPECT_EQ(attached.error().message(), "append route attachment");
  ASSERT_TRUE(attached.error().cause.has_value());
  EXPECT_TRUE(attached.error().chained().starts_with("append route attachment: jsonl io error at "))
      << attached.error().chained();

  auto detached = run(manager_->detach_route(im));
  ASSERT_FALSE(detached.has_value());
  EXPECT_EQ(detached.error().message(), "append route detach");
  EXPECT_TRUE(detached.error().cause.has_value());
  // Neither failed write may publish a notice, or subscribers would hear of a change that was not
  // stored.
  EXPECT_FALSE(notices.try_recv().has_value());
}

TEST_F(RouteOpsTest, CreateRouteThreadInAnUnknownWorkspaceWritesNothing) {
  auto created = run(manager_->create_route_thread(route("wecom", "bot", "chat"),
                                                   WorkspaceId("ws_nope"), {"codex", {}}));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), "workspace ws_nope not found");
  // The workspace is checked before the thread is logged, so a wrong id leaves no orphaned thread
  // record.
  EXPECT_FALSE(stdfs::exists(threads_log()));
}

TEST_F(RouteOpsTest, StartRouteThreadKeepsTheHostAndMovesToTheGivenWorkspace) {
  const RouteKey im = route("wecom", "bot", "chat");
  auto w1 = workspace_of(root() / "w1");
  auto w2 = workspace_of(root() / "w2");
  const HostBinding host_a{"gemini", "p-a"};
  auto old = run(manager_->create_route_thread(im, w1.workspace_id, host_a)).value();

  // The host comes from the thread now attached, here gemini with profile p-a, and the workspace
  // from the argument. The result is a new thread to which the route is moved.
  auto moved = run(manager_->start_route_thread(im, w2.workspace_id)).value();
  EXPECT_NE(moved, old);
  EXPECT_EQ(moved->status().workspace_id, w2.workspace_id);
  EXPECT_EQ(moved->thread_snapshot().host_binding, host_a);
  EXPECT_EQ(attached_thread(im), moved->status().thread_id);
  // The old thread keeps its runtime.
  EXPECT_EQ(run(manager_->runtime_registry().get(old->status().thread_id)).value(), old);

  // With a thread attached, "default" means that thread's workspace and host: w2 and host_a, not
  // the route defaults.
  auto again = run(manager_->start_default_route_thread(im)).value();
  EXPECT_EQ(again->status().workspace_id, w2.workspace_id);
  EXPECT_EQ(again->thread_snapshot().host_binding, host_a);
  EXPECT_NE(again->status().thread_id, moved->status().thread_id);
  // The first thread and the two starts make three; a start adds a thread and removes none.
  EXPECT_EQ(threads_now().threads.size(), 3u);
}

TEST_F(RouteOpsTest, StartOpsWithoutAThreadUseTheRouteDefaults) {
  const RouteKey web = route("web", "web", "ws_wt_new");
  const HostBinding given{"opencode", std::nullopt};
  // The route has no thread to take a host from, so the given binding is used as it is, including
  // its empty profile.
  auto general = run(manager_->start_general_route_thread(web, given)).value();
  EXPECT_EQ(general->status().workspace_id, general_workspace_id());
  EXPECT_EQ(general->thread_snapshot().host_binding, given);

  const RouteKey im = route("wecom", "bot", "chat");
  const RouteDefaults defaults = run(manager_->resolve_route_defaults(im));
  auto by_default = run(manager_->start_default_route_thread(im)).value();
  auto workspace = run(manager_->find_workspace(by_default->status().workspace_id)).value();
  EXPECT_EQ(workspace->cwd, normalize_cwd(defaults.cwd));
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro's arguments.
  EXPECT_EQ(by_default->thread_snapshot().host_binding,
            (HostBinding{defaults.agent_id, defaults.profile_id}));
}

TEST_F(RouteOpsTest, StartWorkspaceRouteThreadRegistersOnlyNewDirectories) {
  const RouteKey im = route("wecom", "bot", "chat");
  const auto known = workspace_of(root() / "known");
  // The route is prepared: a start attaches another thread and leaves the entry alone.
  prepare(im, manager_->create_thread(known.workspace_id, std::nullopt, {"codex", {}}));

  // The directory is matched to the workspace already registered for it, so the new thread gets
  // the known id and no second workspace appears.
  auto reused = run(manager_->start_workspace_route_thread(im, root() / "known")).value();
  EXPECT_EQ(reused->status().workspace_id, known.workspace_id);
  EXPECT_EQ(pending_count(), 1u);

  // This directory exists on disk but is not registered; the start has to register it on its own.
  stdfs::create_directories(root() / "fresh");
  auto fresh = run(manager_->start_workspace_route_thread(im, root() / "fresh")).value();
  auto workspace = run(manager_->find_workspace(fresh->status().workspace_id)).value();
  EXPECT_EQ(workspace->cwd, normalize_cwd(root() / "fresh"));
  EXPECT_NE(workspace->workspace_id, known.workspace_id);
  EXPECT_EQ(attached_thread(im), fresh->status().thread_id);
}

// Only visible attachments show a thread's output; a moved route leaves its old thread.
TEST_F(RouteOpsTest, RoutesOfAThreadAreItsVisibleAttachments) {
  const WorkspaceThreadId a("wt_a");
  const WorkspaceThreadId b("wt_b");
  const WorkspaceId ws("ws_1");
  const RouteKey first = route("wecom", "bot", "1");
  const RouteKey moved = route("wecom", "bot", "2");
  const RouteKey other = route("qq", "bot", "3");
  // Same chat as `first`, but with an actor: another route.
  const RouteKey actor{"wecom", "bot", "1", std::string("alice"), std::nullopt};
  const RouteKey hidden = route("web", "web", "hidden");
  const std::pair<RouteKey, WorkspaceThreadId> attachments[] = {
      {first, a}, {moved, a}, {other, b}, {actor, a}};
  for (const auto& [r, thread] : attachments) {
    ASSERT_TRUE(run(manager_->attach_route(r, ws, thread)).has_value());
  }
  // attach_route makes visible attachments, so a hidden one is built as an event, changed, and
  // appended to the store directly.
  auto hidden_event = threads::attachment::RouteAttachmentEvent::attached(hidden, ws, a);
  std::get<threads::attachment::RouteAttachmentEvent::Attached>(hidden_event.kind).visibility =
      threads::attachment::RouteVisibility::Hidden;
  ASSERT_TRUE(run(manager_->attachment_store().append(hidden_event)).has_value());
  // A route has one attachment at a time and the latest event wins: this moves the route from wt_a
  // to wt_b, and it must vanish from the list of wt_a.
  ASSERT_TRUE(run(manager_->attach_route(moved, ws, b)).has_value());

  auto sorted_routes = [&](const WorkspaceThreadId& id) {
    auto routes = run(manager_->routes_for_thread(id)).value();
    // Sorted so that the checks do not depend on the order in which routes are returned. An empty
    // optional sorts before a filled one, so `first` precedes `actor`, and "qq" precedes "wecom".
    std::ranges::sort(routes, {}, [](const RouteKey& r) {
      return std::tie(r.channel_kind, r.chat_id, r.actor_id);
    });
    return routes;
  };
  EXPECT_EQ(sorted_routes(a), (std::vector<RouteKey>{first, actor}));
  EXPECT_EQ(sorted_routes(b), (std::vector<RouteKey>{other, moved}));
  // A thread that nothing is attached to gives an empty list, not an error.
  EXPECT_TRUE(sorted_routes(WorkspaceThreadId("wt_none")).empty());

  auto found = run(manager_->find_route_attachment(hidden)).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->visibility, threads::attachment::RouteVisibility::Hidden);
  EXPECT_EQ(run(manager_->find_route_attachment(moved)).value()->thread_id, b);
}

TEST_F(RouteOpsTest, HiddenAttachmentResolvesToItsThreadsRuntime) {
  const RouteKey hidden = route("wecom", "bot", "hidden");
  auto workspace = workspace_of(root() / "proj");
  auto thread = manager_->create_thread(workspace.workspace_id, std::nullopt, {"codex", {}});
  ASSERT_TRUE(run(manager_->append_workspace_thread(thread)).has_value());
  auto event = threads::attachment::RouteAttachmentEvent::attached(hidden, workspace.workspace_id,
                                                                   thread.thread_id);
  std::get<threads::attachment::RouteAttachmentEvent::Attached>(event.kind).visibility =
      threads::attachment::RouteVisibility::Hidden;
  ASSERT_TRUE(run(manager_->attachment_store().append(event)).has_value());

  // Visibility does not matter when a route is resolved to its runtime; it matters in the reverse
  // lookup, where the same attachment is left out of routes_for_thread.
  auto resolved = run(manager_->runtime_for_route(hidden));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().chained();
  ASSERT_TRUE(resolved->has_value());
  // Two layers are unwrapped before the handle: the result, then the optional that is empty when
  // no thread is attached.
  EXPECT_EQ((**resolved)->status().thread_id, thread.thread_id);
  EXPECT_TRUE(run(manager_->routes_for_thread(thread.thread_id)).value().empty());
}

// A registered runtime is returned without reading the thread, even after the thread closed;
// once it has left the registry the route is detached.
TEST_F(RouteOpsTest, ClosedThreadKeepsItsRouteWhileItsRuntimeIsRegistered) {
  const RouteKey im = route("wecom", "bot", "chat");
  auto runtime = open(im);
  ASSERT_NE(runtime, nullptr);
  const auto thread_id = runtime->status().thread_id;
  ASSERT_TRUE(run(runtime->close_thread(std::string("done"))).has_value());

  auto still = run(manager_->runtime_for_route(im));
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(*still, runtime);
  EXPECT_EQ(attached_thread(im), thread_id);

  manager_->runtime_registry().remove(thread_id);
  auto gone = run(manager_->runtime_for_route(im));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, std::nullopt);
  EXPECT_EQ(attached_thread(im), std::nullopt);
}

TEST_F(RouteOpsTest, RuntimeForThreadStartsKnownThreadsAndLeavesAttachmentsAlone) {
  const RouteKey im = route("wecom", "bot", "chat");
  const WorkspaceThread thread = logged_attached_thread(im);
  // Taken before the lookups and compared at the end, so even an attach or detach event that
  // cancelled itself out would show up as an extra line.
  const auto lines_before = qb::testing::read_json_lines(manager_->attachment_store().path());

  auto started = run(manager_->runtime_for_thread(thread.thread_id));
  ASSERT_TRUE(started.has_value()) << started.error().chained();
  EXPECT_EQ(run(manager_->runtime_for_thread(thread.thread_id)).value(), *started);
  // The route lookup must find the runtime started by thread id, not start another one for the
  // same thread.
  EXPECT_EQ(run(manager_->runtime_for_route(im)).value(), *started);

  auto unknown = run(manager_->runtime_for_thread(WorkspaceThreadId("wt_unknown")));
  ASSERT_FALSE(unknown.has_value());
  // Comparing the chained text in full also shows that the error has no cause behind it.
  EXPECT_EQ(unknown.error().chained(), "thread wt_unknown not found");
  EXPECT_EQ(qb::testing::read_json_lines(manager_->attachment_store().path()), lines_before);
}

// Once the attachment store's owner is gone, every route operation answers with its text, as an
// error without a cause.
TEST_F(RouteOpsTest, GoneAttachmentStoreOwnerIsAnErrorOfEachRouteOperation) {
  const RouteKey im = route("wecom", "bot", "chat");
  runtime_.stop();  // ends the manager's owner tasks
  // Started again so that run() can drive coroutines. The manager's owner tasks do not come back
  // with it, which leaves live handles to an owner that is gone.
  runtime_.start();
  // Generic because the operations return different value types; only the error is kept. An empty
  // result means that the operation succeeded, which the loop below reports as a failure.
  auto error_of = [](auto result) -> std::optional<ManagerError> {
    if (result) return std::nullopt;
    return std::move(result.error());
  };
  const std::pair<std::string, std::optional<ManagerError>> cases[] = {
      {"open_route", error_of(run(manager_->open_route(im)))},
      {"runtime_for_route", error_of(run(manager_->runtime_for_route(im)))},
      {"cancel_route", error_of(run(manager_->cancel_route(im)))},
      {"find_route_attachment", error_of(run(manager_->find_route_attachment(im)))},
      {"routes_for_thread", error_of(run(manager_->routes_for_thread(WorkspaceThreadId("wt_x"))))},
      {"attach_route",
       error_of(run(manager_->attach_route(im, WorkspaceId("ws_x"), WorkspaceThreadId("wt_x"))))},
      {"detach_route", error_of(run(manager_->detach_route(im)))},
  };
  for (const auto& [operation, error] : cases) {
    ASSERT_TRUE(error.has_value()) << operation;
    EXPECT_EQ(error->message(), "attachment store owner must outlive its handle") << operation;
    EXPECT_FALSE(error->cause.has_value()) << operation;
  }
  // open_route reads the attachment before it makes a thread, so the store error stops it with
  // nothing logged.
  EXPECT_FALSE(stdfs::exists(threads_log()));
}

}  // namespace
}  // namespace qb::workspace::manager
