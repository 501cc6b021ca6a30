// Test label: concurrent

#include "core/workspace/manager/manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/config/paths.h"
#include "core/testing/files.h"
#include "core/workspace/manager/manager_test_support.h"

namespace qb::workspace::manager {
namespace {

namespace stdfs = std::filesystem;

using qb::testing::read_file;
using qb::testing::read_lines;

// The kind doubles as the channel instance and the chat id is fixed, so two keys built here differ
// only in their channel.
RouteKey route(const std::string& kind) {
  return RouteKey{kind, kind, "chat", std::nullopt, std::nullopt};
}

// Receives every notice queued for `rx` right now; counts them.
int drain(rt::BroadcastReceiver<ChangeNotice>& rx) {
  // A lag report comes back as an error too, so the loop stops at it just as it does at an empty
  // queue. A test that expects lag has to take that report first, or the count ends early.
  int n = 0;
  while (rx.try_recv()) ++n;
  return n;
}

// Subscribes before the test body runs, so `notices_` holds whatever the body causes to be
// announced and `drain` can be checked against exact counts. Test folders live under `dirs_`,
// apart from the state folder that holds the logs.
class WorkspaceManagerTest : public testing::ManagerTest {
 protected:
  // The base class goes first because the manager and `root()` work on the temporary folder, and
  // the manager has to exist before anything can subscribe to it.
  void SetUp() override {
    TempDataDirTest::SetUp();
    start_manager();
    notices_.emplace(manager_->subscribe());
    dirs_ = root() / "dirs";
    stdfs::create_directories(dirs_);
  }

  // A failed registration is recorded with its full error chain and the test goes on with an empty
  // Workspace, so callers can compare fields without checking for an error.
  Workspace registered(const stdfs::path& dir) {
    auto w = run(manager_->register_workspace(dir));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().chained());
    return w.value_or(Workspace{});
  }
  stdfs::path make_dir(const std::string& name) {
    stdfs::path dir = dirs_ / name;
    stdfs::create_directories(dir);
    return dir;
  }

  stdfs::path dirs_;
};

// Thread creation is purely in memory: two calls with the same input give two different ids, and
// the state folder still does not exist at the end. A log that is missing reads as an empty
// projection, not as an error.
TEST_F(WorkspaceManagerTest, ConstructionAndNewThreadsTouchNoFile) {
  threads::HostBinding host{"codex", "p1"};
  auto a = manager_->create_thread(WorkspaceId("ws_x"), WorkspaceThreadId("wt_parent"), host);
  auto b = manager_->create_thread(WorkspaceId("ws_x"), WorkspaceThreadId("wt_parent"), host);
  EXPECT_NE(a.thread_id, b.thread_id);
  for (const auto& t : {a, b}) {
    EXPECT_EQ(t.workspace_id, WorkspaceId("ws_x"));
    EXPECT_EQ(t.parent_thread_id, WorkspaceThreadId("wt_parent"));
    EXPECT_EQ(t.host_binding, host);
    EXPECT_EQ(t.preview_slug, std::nullopt);
    EXPECT_EQ(t.status, threads::ThreadStatus::Open);
  }
  // Each id is a prefix followed by exactly 32 lowercase hex digits, without dashes.
  const std::regex hex32("[0-9a-f]{32}");
  for (const auto& [prefix, id] :
       {std::pair{"wt_", a.thread_id.as_str()}, std::pair{"ws_", new_workspace_id().as_str()},
        std::pair{"mat_", new_turn_id()}}) {
    ASSERT_TRUE(id.starts_with(prefix)) << id;
    EXPECT_TRUE(std::regex_match(id.substr(std::string_view(prefix).size()), hex32)) << id;
  }
  // The text form keeps the dashes and must be a version 4 UUID: the third group starts with 4 and
  // the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      new_uuid_text(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // The attachment store and the thread log read nothing either until asked.
  auto threads = run(manager_->load_thread_projection());
  ASSERT_TRUE(threads.has_value());
  EXPECT_TRUE(threads->threads.empty());
  EXPECT_FALSE(stdfs::exists(root() / "state"));
  EXPECT_EQ(drain(*notices_), 0);
}

TEST_F(WorkspaceManagerTest, ChangeSignalReachesOnlyLaterSubscribersAndReportsLag) {
  // The fixture's own receiver has to go first, otherwise the next event would still have a
  // listener.
  notices_.reset();
  manager_->publish_event();  // nobody listens: dropped, not kept
  auto rx = manager_->subscribe();
  EXPECT_EQ(drain(rx), 0);
  // One event more than the queue keeps: of 65 published, the oldest is lost. The receiver learns
  // of the loss once, as a lag error, and then still gets the remaining 64.
  for (int i = 0; i < 65; ++i) manager_->publish_event();
  auto first = rx.try_recv();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().is_lagged());
  EXPECT_EQ(drain(rx), 64);
}

// A directory is identified by its resolved path, so six registrations under different spellings
// yield one record, one log line and one notice.
TEST_F(WorkspaceManagerTest, RegistersEachDirectoryOnce) {
  stdfs::path proj = make_dir("proj");
  Workspace first = registered(proj);
  EXPECT_TRUE(first.workspace_id.as_str().starts_with("ws_"));
  EXPECT_EQ(first.cwd, stdfs::canonical(proj));
  EXPECT_EQ(first.name, "proj");
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_FALSE(first.is_general);
  EXPECT_FALSE(first.archived);
  EXPECT_EQ(drain(*notices_), 1);

  // The same directory in other written forms: trailing separator, a dot, a relative path.
  const stdfs::path cwd_before = stdfs::current_path();
  // The working directory belongs to the whole process. It is moved so that the relative spellings
  // resolve below `dirs_`, and put back once they have been tried.
  stdfs::current_path(dirs_);
  for (const stdfs::path& again : {proj, stdfs::path(proj.string() + "/"), proj / ".",
                                   stdfs::path("proj"), stdfs::path("./proj/../proj")}) {
    EXPECT_EQ(registered(again), first) << again;
  }
  stdfs::current_path(cwd_before);
  auto lines = read_lines(workspaces_log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"event":"registered","schema_version":1,"event_id":"evt_)"))
      << lines[0];
  // Finding an existing workspace is not a change, so the five repeats announce nothing.
  EXPECT_EQ(drain(*notices_), 0);

  auto found = run(manager_->find_workspace(first.workspace_id));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, first);
  // An unknown id is a successful lookup with an empty result; errors are kept for logs that
  // cannot be read.
  EXPECT_EQ(run(manager_->find_workspace(WorkspaceId("ws_never"))).value(), std::nullopt);
}

// Spaces around a name are kept, but a name made only of spaces falls back to "Workspace", as does
// the root folder, which has no last component. A trailing separator is skipped, so "gone/" is
// named "gone", and UTF-8 bytes pass through unchanged.
TEST_F(WorkspaceManagerTest, NamesTheWorkspaceAfterItsLastComponent) {
  const std::vector<std::pair<stdfs::path, std::string>> cases = {
      {dirs_ / " x ", " x "},
      {dirs_ / "   ", "Workspace"},
      {dirs_ / "gone" / "", "gone"},  // missing directory: kept as typed
      {"/", "Workspace"},
      {dirs_ / "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [dir, name] : cases) {
    EXPECT_EQ(registered(dir).name, name) << dir;
  }
}

// Archiving frees the directory: registering it again starts a fresh workspace, while the archived
// one can still be found by its id.
TEST_F(WorkspaceManagerTest, ArchivedDirectoryGetsANewWorkspace) {
  stdfs::path proj = make_dir("proj");
  Workspace first = registered(proj);
  archive(first.workspace_id);

  Workspace second = registered(proj);
  EXPECT_NE(second.workspace_id, first.workspace_id);
  auto old = run(manager_->find_workspace(first.workspace_id)).value();
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->archived);
  // Both workspaces now have the same directory, so this lookup has to pass over the archived one
  // to reach the second.
  auto projection = run(manager_->load_workspace_projection()).value();
  EXPECT_EQ(WorkspaceManager::find_workspace_by_cwd(projection, normalize_cwd(proj))->workspace_id,
            second.workspace_id);
}

// A stored directory that resolves to the given one (through a link) is found by the scan.
TEST_F(WorkspaceManagerTest, FindsAStoredDirectoryThatResolvesToTheSamePlace) {
  stdfs::path real = make_dir("real");
  stdfs::create_directory_symlink(real, dirs_ / "link");
  // Written straight to the store because registration would save the resolved path, and the test
  // needs the link itself in the log.
  ASSERT_TRUE(run(store::append_event(
      manager_->workspace_store(),
      WorkspaceEvent::registered(WorkspaceId("ws_link"), dirs_ / "link", "link", false))));
  EXPECT_EQ(registered(real).workspace_id, WorkspaceId("ws_link"));
  // Still the one line written above, so the match reused that workspace and appended nothing.
  EXPECT_EQ(read_lines(workspaces_log()).size(), 1u);
}

// Stored directories are resolved on the blocking pool, never on the runtime thread. A stored
// "/proc/thread-self" resolves to the task folder of the thread that resolves it, so it would
// match the runtime thread's own task folder only if the runtime thread did the resolving.
TEST_F(WorkspaceManagerTest, ResolvesStoredDirectoriesOffTheRuntimeThread) {
  for (const auto& [id, cwd] : {std::pair{"ws_self", "/proc/thread-self"},
                                std::pair{"ws_self_fd", "/proc/thread-self/fd"}}) {
    // Stored unresolved through the store, so that each later lookup has to resolve these paths
    // itself.
    ASSERT_TRUE(run(store::append_event(
        manager_->workspace_store(), WorkspaceEvent::registered(WorkspaceId(id), cwd, id, false))));
  }
  // The coroutine runs on the runtime, so the id it returns is that of the runtime's thread and
  // not of the test's thread.
  const pid_t runtime_thread =
      run([]() -> boost::asio::awaitable<pid_t> { co_return ::gettid(); }());
  const stdfs::path task_folder =
      stdfs::path("/proc") / std::to_string(::getpid()) / "task" / std::to_string(runtime_thread);
  // Guards the checks below: if normalizing changed this path, the lookups could miss the stored
  // entries for that reason alone and the test would pass without proving anything.
  ASSERT_EQ(normalize_cwd(task_folder / "fd"), task_folder / "fd");

  // Both lookups that scan the stored directories: registration and the general workspace.
  EXPECT_NE(registered(task_folder / "fd").workspace_id.as_str(), "ws_self_fd");
  // Had the runtime thread resolved "/proc/thread-self", this folder would have matched "ws_self"
  // and that workspace would have come back in place of the general one.
  auto general = run(manager_->ensure_general_workspace(task_folder));
  ASSERT_TRUE(general) << general.error().chained();
  EXPECT_EQ(general->workspace_id.as_str(), general_workspace_id().as_str());
}

// The incoming folder is resolved on the blocking pool too: "/proc/thread-self" resolved on the
// runtime thread would become the runtime thread's own task folder.
TEST_F(WorkspaceManagerTest, ResolvesTheIncomingFolderOffTheRuntimeThread) {
  const pid_t runtime_thread =
      run([]() -> boost::asio::awaitable<pid_t> { co_return ::gettid(); }());
  const stdfs::path task_folder =
      stdfs::path("/proc") / std::to_string(::getpid()) / "task" / std::to_string(runtime_thread);
  const stdfs::path tasks = stdfs::path("/proc") / std::to_string(::getpid()) / "task";

  auto general = run(manager_->ensure_general_workspace("/proc/thread-self"));
  ASSERT_TRUE(general) << general.error().chained();
  // The parent shows that the link was resolved to a task folder of this process; the next check
  // shows that the folder belongs to some other thread than the runtime's.
  EXPECT_EQ(general->cwd.parent_path(), tasks);
  EXPECT_NE(general->cwd, task_folder);
  auto own = run(manager_->register_workspace("/proc/thread-self/fd"));
  ASSERT_TRUE(own) << own.error().chained();
  // The path has the form tasks/<thread>/fd, so it takes two steps up to reach the tasks folder.
  EXPECT_EQ(own->cwd.parent_path().parent_path(), tasks);
  EXPECT_NE(own->cwd, task_folder / "fd");
}

// The log length tells which calls created something: one line for the ordinary workspace, a
// second for the general one, a third for the first route that is not web.
TEST_F(WorkspaceManagerTest, GeneralWorkspaceForWebRoutesOnly) {
  stdfs::path a = make_dir("a");
  stdfs::path b = make_dir("b");
  stdfs::path c = make_dir("c");

  // An ordinary workspace bound to the directory is used as it is.
  Workspace ordinary = registered(c);
  EXPECT_EQ(run(manager_->ensure_general_workspace(c)).value(), ordinary);
  EXPECT_EQ(read_lines(workspaces_log()).size(), 1u);

  auto general = run(manager_->register_general_workspace(a, route("web"))).value();
  EXPECT_EQ(general.workspace_id, WorkspaceId("general"));
  EXPECT_EQ(general.name, "General");
  EXPECT_TRUE(general.is_general);
  EXPECT_EQ(general.cwd, stdfs::canonical(a));
  // The general workspace keeps the directory it was created with; asking again with `b` returns
  // it unchanged and writes nothing.
  EXPECT_EQ(run(manager_->register_general_workspace(b, route("web"))).value(), general);
  EXPECT_EQ(read_lines(workspaces_log()).size(), 2u);

  // Other channels get an ordinary workspace for the directory. The first pass registers `b` and
  // the second finds it, so the two add a single line between them.
  for (const char* kind : {"feishu", "tui"}) {
    auto own = run(manager_->register_general_workspace(b, route(kind))).value();
    EXPECT_FALSE(own.is_general) << kind;
    EXPECT_EQ(own.cwd, stdfs::canonical(b)) << kind;
  }
  EXPECT_EQ(read_lines(workspaces_log()).size(), 3u);
}

// Concurrent first uses write one record between them: a directory, the general workspace and a
// thread each.
TEST_F(WorkspaceManagerTest, ConcurrentFirstUsesWriteOneRecord) {
  stdfs::path proj = make_dir("proj");
  stdfs::path other = make_dir("other");
  // All the appends share this one thread, and so one thread id; that is what makes them compete
  // for a single record.
  auto thread = manager_->create_thread(WorkspaceId("general"), std::nullopt, {"codex", {}});
  // Twelve tasks are all spawned before the first join, four for each kind of first use, so that
  // their checks and writes can overlap.
  auto burst = [](std::shared_ptr<WorkspaceManager> m, stdfs::path proj, stdfs::path other,
                  WorkspaceThread thread) -> boost::asio::awaitable<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<rt::JoinHandle<std::string>> joins;
    for (int i = 0; i < 12; ++i) {
      // Everything is passed as a parameter because a coroutine keeps its parameters in its own
      // frame. Captures would live in `one`, which is destroyed at the end of each loop pass while
      // its task may still be running.
      auto one = [](std::shared_ptr<WorkspaceManager> m, stdfs::path dir, stdfs::path other,
                    WorkspaceThread t, int n) -> boost::asio::awaitable<std::string> {
        if (n % 3 == 0) {
          auto w = co_await m->register_workspace(dir);
          // The suffix keeps a directory result apart from a general one. Errors come back as text
          // too, so any failure shows up as an extra entry in the set of results.
          co_return w ? w->workspace_id.as_str() + " dir" : w.error().chained();
        }
        if (n % 3 == 1) {
          auto w = co_await m->ensure_general_workspace(other);
          co_return w ? w->workspace_id.as_str() : w.error().chained();
        }
        auto r = co_await m->append_workspace_thread(t);
        co_return r ? std::string("thread") : r.error().chained();
      };
      joins.push_back(rt::spawn(ex, one(m, proj, other, thread, i)));
    }
    std::vector<std::string> out;
    for (auto& j : joins) {
      auto r = co_await j.join();
      out.push_back(r.value());
    }
    co_return out;
  };
  auto results = run(burst(manager_, proj, other, thread));
  std::set<std::string> distinct(results.begin(), results.end());
  // One shared directory id, "general" and "thread". A second id for the directory, or any error
  // text, would make it more than three.
  ASSERT_EQ(distinct.size(), 3u) << ::testing::PrintToString(results);
  EXPECT_TRUE(distinct.contains("general"));
  EXPECT_TRUE(distinct.contains("thread"));

  auto workspace_lines = read_lines(workspaces_log());
  // One line for the directory and one for the general workspace; with the single thread line that
  // makes three records, hence three notices.
  EXPECT_EQ(workspace_lines.size(), 2u);
  EXPECT_EQ(read_lines(threads_log()).size(), 1u);
  EXPECT_EQ(drain(*notices_), 3);
  EXPECT_TRUE(run(manager_->load_workspace_projection()).has_value());
  EXPECT_TRUE(run(manager_->load_thread_projection()).has_value());
}

TEST_F(WorkspaceManagerTest, AppendsAThreadOnceAndReadsItBack) {
  auto thread =
      manager_->create_thread(WorkspaceId("ws_w"), WorkspaceThreadId("wt_parent"), {"claude", "p"});
  // These values tell saved fields from unsaved ones: the slug must come back from the log, while
  // the times and the first prompt set here must not.
  thread.preview_slug = "site";
  thread.created_at = thread.updated_at = "in-memory";
  thread.first_user_prompt = "not written";
  // Creating a thread does not log it, so until the append the lookup succeeds with an empty
  // result.
  EXPECT_EQ(run(manager_->load_thread(thread.thread_id)).value(), std::nullopt);

  ASSERT_TRUE(run(manager_->append_workspace_thread(thread)).has_value());
  EXPECT_EQ(drain(*notices_), 1);
  auto back = run(manager_->load_thread(thread.thread_id)).value();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->workspace_id, thread.workspace_id);
  EXPECT_EQ(back->parent_thread_id, thread.parent_thread_id);
  EXPECT_EQ(back->preview_slug, "site");
  EXPECT_EQ(back->host_binding, thread.host_binding);
  EXPECT_EQ(back->first_user_prompt, std::nullopt);
  // The times come from the logged event, and a thread with just that one event has equal created
  // and updated times.
  EXPECT_NE(back->created_at, "in-memory");
  EXPECT_EQ(back->created_at, back->updated_at);

  // Already in the log: nothing is written or announced, whatever differs.
  thread.host_binding.agent_id = "other";
  ASSERT_TRUE(run(manager_->append_workspace_thread(thread)).has_value());
  EXPECT_EQ(read_lines(threads_log()).size(), 1u);
  EXPECT_EQ(drain(*notices_), 0);
}

TEST_F(WorkspaceManagerTest, ReadErrorsArePassedOnAsText) {
  stdfs::create_directories(threads_log().parent_path());
  std::ofstream(threads_log(), std::ios::binary) << "\n  \nnot json\n";
  const std::string prefix = "failed to parse jsonl event at " + threads_log().string() + ":3: ";
  // The second pass shows that a failed read is not remembered as an empty log: the same error
  // comes back.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto loaded = run(manager_->load_thread(WorkspaceThreadId("wt_a")));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message().starts_with(prefix)) << loaded.error().message();
    EXPECT_EQ(loaded.error().cause, std::nullopt);
  }
  auto thread = manager_->create_thread(WorkspaceId("ws_w"), std::nullopt, {"codex", {}});
  // Appending first reads the log to look for the thread id, so a log that cannot be parsed stops
  // the write as well.
  auto append = run(manager_->append_workspace_thread(thread));
  ASSERT_FALSE(append.has_value());
  EXPECT_TRUE(append.error().message().starts_with(prefix));

  // This line is valid JSON but archives a workspace that was never registered, so the error comes
  // from applying the event, not from parsing it.
  std::ofstream(workspaces_log(), std::ios::binary)
      << R"({"event":"archived","schema_version":1,"event_id":"e","occurred_at":"t","workspace_id":"ws_gone"})"
      << "\n";
  auto found = run(manager_->find_workspace(WorkspaceId("ws_gone")));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), "workspace ws_gone does not exist");
  EXPECT_EQ(drain(*notices_), 0);
}

// A log that reads as missing but cannot be appended to: a link into a folder that does not exist.
TEST_F(WorkspaceManagerTest, FailedAppendReportsItsStepAndWritesNothing) {
  stdfs::create_directories(root() / "state");
  for (const auto& log : {workspaces_log(), threads_log()}) {
    stdfs::create_symlink(root() / "missing" / "log.jsonl", log);
  }
  stdfs::path proj = make_dir("proj");
  auto thread = manager_->create_thread(WorkspaceId("ws_w"), std::nullopt, {"codex", {}});
  // Drops the value type, so that results of different types fit in one table.
  auto outcome = [](const auto& r) -> std::expected<void, ManagerError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<std::pair<std::string, std::expected<void, ManagerError>>> cases = {
      {"append workspace", outcome(run(manager_->register_workspace(proj)))},
      {"append general workspace", outcome(run(manager_->ensure_general_workspace(proj)))},
      {"append workspace thread", run(manager_->append_workspace_thread(thread))},
  };
  for (const auto& [step, result] : cases) {
    ASSERT_FALSE(result.has_value()) << step;
    // The message names only the step. The I/O error is kept as its cause, and `chained` joins the
    // two with a colon.
    EXPECT_EQ(result.error().message(), step);
    ASSERT_TRUE(result.error().cause.has_value()) << step;
    EXPECT_TRUE(result.error().chained().starts_with(step + ": jsonl io error at "))
        << result.error().chained();
  }
  // Notices follow a successful write, so three failed appends announce nothing, and both
  // projections still read as empty.
  EXPECT_EQ(drain(*notices_), 0);
  EXPECT_TRUE(run(manager_->load_workspace_projection()).value().workspaces.empty());
  EXPECT_TRUE(run(manager_->load_thread_projection()).value().threads.empty());
}

}  // namespace
}  // namespace qb::workspace::manager
