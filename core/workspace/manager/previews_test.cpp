/*
 * Checks how a preview page is tied to a workspace thread: which thread of a slug is chosen, how a
 * slug maps to a route key, and what opening, closing, resuming and renewing do to the logs. The
 * table tests work on hand-built projections. The fixture tests drive a real manager and then read
 * its state back through a fresh thread projection, the route attachment and the log line counts.
 * Previews live in a process-wide registry, so a test registers its preview before opening it and
 * the fixture clears the registry afterwards.
 */
#include <gtest/gtest.h>

#include "core/previews/store.h"
#include "core/testing/files.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/manager/manager_test_support.h"

namespace qb::workspace::manager {
namespace {

namespace stdfs = std::filesystem;
using threads::HostBinding;
using threads::ThreadStatus;

// Sets just the fields that the choice between threads is tested on. The timestamps in the tables
// share one fixed-width UTC form, so their text order is also their time order.
WorkspaceThread preview_thread(std::string id, std::string slug, std::string updated,
                               ThreadStatus status = ThreadStatus::Open) {
  WorkspaceThread t;
  t.thread_id = WorkspaceThreadId(std::move(id));
  t.preview_slug = std::move(slug);
  t.updated_at = std::move(updated);
  t.status = status;
  return t;
}

TEST(PreviewThreadChoice, PrefersTheNewestOpenThreadOfTheExactSlug) {
  // Each case lists its threads so that one rule decides the result. In "open beats newer closed",
  // wt_b is a day newer, yet wt_a is expected because status counts before time.
  const auto closed = ThreadStatus::Closed;
  const struct {
    const char* name;
    std::vector<WorkspaceThread> threads;
    std::optional<std::string> chosen;
  } cases[] = {
      {"later update wins",
       {preview_thread("wt_a", "s", "2026-01-01T00:00:01.000Z"),
        preview_thread("wt_b", "s", "2026-01-01T00:00:02.000Z")},
       "wt_b"},
      {"tie keeps the smaller id",
       {preview_thread("wt_b", "s", "2026-01-01T00:00:01.000Z"),
        preview_thread("wt_a", "s", "2026-01-01T00:00:01.000Z")},
       "wt_a"},
      {"open beats newer closed",
       {preview_thread("wt_a", "s", "2026-01-01T00:00:01.000Z"),
        preview_thread("wt_b", "s", "2026-01-02T00:00:00.000Z", closed)},
       "wt_a"},
      {"only closed: newest closed",
       {preview_thread("wt_a", "s", "2026-01-03T00:00:00.000Z", closed),
        preview_thread("wt_b", "s", "2026-01-02T00:00:00.000Z", closed)},
       "wt_a"},
      {"letter case and other slugs never match",
       {preview_thread("wt_a", "S", "2026-01-03T00:00:00.000Z"),
        preview_thread("wt_b", "s2", "2026-01-03T00:00:00.000Z")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new projection per case keeps threads of earlier rows out; ids such as wt_a are reused,
    // and emplace would keep the older entry.
    ThreadProjection projection;
    for (const auto& t : c.threads) projection.threads.emplace(t.thread_id, t);
    // The result is a pointer that may be null, so the id is copied into an optional before it is
    // compared with the expected one.
    const auto* chosen = choose_preview_thread(projection, "s");
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->thread_id.as_str()) : std::nullopt,
              c.chosen)
        << c.name;
  }
}

TEST(PreviewRouteKey, IsTheWebPreviewRoute) {
  // The slug survives a round trip: "abc" becomes chat id "ws_preview_abc", and preview_route_id
  // strips that prefix again.
  const auto key = preview_route_key("abc");
  EXPECT_EQ(key, (RouteKey{"web", "web", "ws_preview_abc", std::nullopt, std::nullopt}));
  EXPECT_EQ(preview_route_id(key), "abc");
}

// The manager here runs without a thread host: its host factory returns a null pointer. The tests
// therefore cover records, attachments and runtime handles, not agent output.
class PreviewConversationTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    // Calls the data directory's set-up directly instead of ManagerTest's, because the manager is
    // started on the next line with this fixture's own options.
    TempDataDirTest::SetUp();
    start_manager(ManagerOptions{[] { return std::shared_ptr<threads::runtime::ThreadHost>(); }});
  }
  void TearDown() override {
    // The registry outlives the fixture, so a preview left in it would be visible to the next test
    // in the same process.
    previews::PreviewRegistry::global().clear();
    ManagerTest::TearDown();
  }

  // Registers a server preview under the path <dir>/:port:<port>, with dir as its folder, and
  // returns the slug the registry gave it.
  std::string register_preview(const stdfs::path& dir, std::uint16_t port = 5173) {
    stdfs::create_directories(dir);
    auto reg = previews::PreviewRegistry::global().register_preview(
        dir / (":port:" + std::to_string(port)), dir, "Site", previews::ServerTarget{port});
    EXPECT_TRUE(reg.has_value());
    return reg->slug;
  }
  ThreadProjection threads_now() { return run(manager_->load_thread_projection()).value(); }
  // Nullopt means that the route has no attachment. A failed lookup throws from value() instead,
  // so the two can't be confused.
  std::optional<WorkspaceThreadId> attached(const std::string& slug) {
    auto found = run(manager_->find_route_attachment(preview_route_key(slug))).value();
    if (!found) return std::nullopt;
    return found->thread_id;
  }
  // A log that doesn't exist yet counts as zero lines, which lets a test take a baseline before
  // the first write.
  std::size_t log_lines(const stdfs::path& log) {
    return stdfs::exists(log) ? qb::testing::read_lines(log).size() : 0;
  }
};

TEST_F(PreviewConversationTest, FirstOpenMakesOneThreadInThePreviewsWorkspace) {
  const auto site = root() / "site";
  const auto slug = register_preview(site);
  auto workspace = run(manager_->register_workspace(site)).value();
  // Taken after the explicit registration, so any growth from here on would come from
  // open_preview.
  const auto workspace_records = log_lines(workspaces_log());

  auto opened = run(manager_->open_preview(slug, std::nullopt));
  ASSERT_TRUE(opened.has_value()) << opened.error().chained();
  const auto status = (*opened)->status();
  EXPECT_EQ(status.workspace_id, workspace.workspace_id);
  // With no parent named, the agent has to be the one the route defaults give for the preview's
  // own route.
  const RouteDefaults defaults = run(manager_->resolve_route_defaults(preview_route_key(slug)));
  EXPECT_EQ(status.agent_id, defaults.agent_id);
  const auto projection = threads_now();
  const auto& thread = projection.threads.at(status.thread_id);
  EXPECT_EQ(thread.preview_slug, slug);
  EXPECT_FALSE(thread.parent_thread_id);
  EXPECT_EQ(attached(slug), status.thread_id);
  // The directory was a workspace already: no workspace record was written.
  EXPECT_EQ(log_lines(workspaces_log()), workspace_records);

  // Opening again serves the same runtime and writes nothing.
  const auto thread_records = log_lines(threads_log());
  auto again = run(manager_->open_preview(slug, std::nullopt));
  ASSERT_TRUE(again.has_value());
  // Equal handles show that the second open returned the runtime already running, not another one
  // for the same thread.
  EXPECT_EQ(*again, *opened);
  EXPECT_EQ(log_lines(threads_log()), thread_records);
}

TEST_F(PreviewConversationTest, RefusalsWriteNothing) {
  // This slug was never registered, so the open fails before any thread could be made.
  auto gone = run(manager_->open_preview("nope-0000000000000000", std::nullopt));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Preview nope-0000000000000000 no longer exists");

  const auto slug = register_preview(root() / "site");
  // A well-formed id with no thread behind it: an unknown parent is refused, not silently dropped.
  const WorkspaceThreadId parent("wt_00000000000000000000000000000000");
  auto orphan = run(manager_->open_preview(slug, parent));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message(), "thread wt_00000000000000000000000000000000 not found");

  // Resuming needs an earlier thread of this slug to continue. None exists, so both the direct
  // call and open_route, which ends in resume_preview for a preview key, give the same error.
  auto resumed = run(manager_->resume_preview(preview_route_key(slug), slug));
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().message(), "Preview " + slug + " conversation is not initialized");
  auto routed = run(manager_->open_route(preview_route_key(slug)));
  ASSERT_FALSE(routed.has_value());
  EXPECT_EQ(routed.error().message(), "Preview " + slug + " conversation is not initialized");

  // The logs are created by their first record, so their absence proves that none of the four
  // refusals wrote anything.
  EXPECT_FALSE(stdfs::exists(threads_log()));
  EXPECT_FALSE(stdfs::exists(workspaces_log()));
}

TEST_F(PreviewConversationTest, ClosedParentGivesItsWorkspaceAndHost) {
  const auto proj = root() / "proj";
  stdfs::create_directories(proj);
  auto workspace = run(manager_->register_workspace(proj)).value();
  const RouteKey chat{"web", "web", "parent-chat", std::nullopt, std::nullopt};
  auto parent_runtime =
      run(manager_->create_route_thread(chat, workspace.workspace_id, HostBinding{"gemini", "p1"}))
          .value();
  const auto parent_id = parent_runtime->status().thread_id;
  // After this the parent has neither a runtime nor a route; its workspace and host can still be
  // read from its logged record.
  ASSERT_TRUE(run(manager_->close_route(chat, std::string("done"))).has_value());

  // The preview's folder lies outside the parent's workspace, so the workspace check below can
  // succeed only if the parent decides it.
  const auto slug = register_preview(root() / "elsewhere");
  auto opened = run(manager_->open_preview(slug, parent_id));
  ASSERT_TRUE(opened.has_value()) << opened.error().chained();
  const auto projection = threads_now();
  const auto& thread = projection.threads.at((*opened)->status().thread_id);
  EXPECT_EQ(thread.workspace_id, workspace.workspace_id);
  EXPECT_EQ(thread.host_binding, (HostBinding{"gemini", "p1"}));
  EXPECT_EQ(thread.parent_thread_id, parent_id);
}

TEST_F(PreviewConversationTest, ClosedPreviewThreadIsContinuedInASuccessor) {
  const auto proj = root() / "proj";
  stdfs::create_directories(proj);
  auto workspace = run(manager_->register_workspace(proj)).value();
  const RouteKey chat{"web", "web", "parent-chat", std::nullopt, std::nullopt};
  const auto parent_id =
      run(manager_->create_route_thread(chat, workspace.workspace_id, HostBinding{"codex", {}}))
          .value()
          ->status()
          .thread_id;
  const auto slug = register_preview(proj);
  const auto first = run(manager_->open_preview(slug, parent_id)).value()->status().thread_id;
  ASSERT_TRUE(run(manager_->close_route(preview_route_key(slug), std::string("x"))).has_value());
  // Copied after the close, so the comparison below shows that continuing the conversation leaves
  // the old record untouched.
  const auto closed_before = threads_now().threads.at(first);

  // Both entry points continue the conversation; the successor is then preferred.
  auto reopened = run(manager_->open_preview(slug, std::nullopt));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().chained();
  // The successor must be a new thread that copies workspace, host, parent and slug from the
  // closed one, even though this open names no parent.
  const auto next = (*reopened)->status().thread_id;
  EXPECT_NE(next, first);
  const auto projection = threads_now();
  EXPECT_EQ(projection.threads.at(first), closed_before);
  const auto& successor = projection.threads.at(next);
  EXPECT_EQ(successor.workspace_id, closed_before.workspace_id);
  EXPECT_EQ(successor.host_binding, closed_before.host_binding);
  EXPECT_EQ(successor.parent_thread_id, parent_id);
  EXPECT_EQ(successor.preview_slug, slug);
  EXPECT_EQ(attached(slug), next);

  // A new thread through the chat command keeps the preview and its parent too.
  auto renewed = run(manager_->renew_route_thread(preview_route_key(slug), "new"));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().chained();
  const auto after = threads_now();
  const auto& third = after.threads.at((*renewed)->status().thread_id);
  EXPECT_EQ(third.preview_slug, slug);
  EXPECT_EQ(third.parent_thread_id, parent_id);
}

TEST_F(PreviewConversationTest, RouteWithARunningRuntimeOutlivesThePreview) {
  const auto slug = register_preview(root() / "site");
  auto opened = run(manager_->open_preview(slug, std::nullopt)).value();
  // Drops the preview while its runtime goes on. open_route finds that runtime through the
  // attachment and never needs the registry, whereas open_preview asks for the preview itself and
  // refuses.
  previews::PreviewRegistry::global().clear();
  auto routed = run(manager_->open_route(preview_route_key(slug)));
  ASSERT_TRUE(routed.has_value());
  EXPECT_EQ(*routed, opened);
  auto gone = run(manager_->open_preview(slug, std::nullopt));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Preview " + slug + " no longer exists");
}

}  // namespace
}  // namespace qb::workspace::manager
