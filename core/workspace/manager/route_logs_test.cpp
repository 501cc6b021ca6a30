// Test label: concurrent

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "core/testing/files.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/manager/manager_test_support.h"

namespace qb::workspace::manager {
namespace {

namespace stdfs = std::filesystem;

// The three logs a route open writes, each as its inode and its bytes.
struct LogFile {
  ino_t inode = 0;
  std::string bytes;
};
using Logs = std::map<std::string, LogFile>;

class RouteLogsTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    start_manager(ManagerOptions{[] { return std::shared_ptr<threads::runtime::ThreadHost>(); }});
  }
  static RouteKey route(const std::string& chat) { return {"wecom", "bot", chat, {}, {}}; }
  ThreadRuntimeHandle open(const std::string& chat) {
    auto opened = run(manager_->open_route(route(chat)));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().chained());
    return opened.value_or(nullptr);
  }
  static Logs logs() {
    Logs out;
    for (const char* name :
         {"workspaces.jsonl", "workspace-threads.jsonl", "route-attachments.jsonl"}) {
      const stdfs::path path = config::state_file_path(name);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      out[name] = {st.st_ino, qb::testing::read_file(path)};
    }
    return out;
  }
};

TEST_F(RouteLogsTest, ColdOpensOnlyAppendToTheLogs) {
  ASSERT_TRUE(open("first"));
  const Logs before = logs();
  ASSERT_EQ(before.size(), 3u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(open("chat-" + std::to_string(i)));
  const Logs after = logs();
  for (const auto& [name, file] : before) {
    ASSERT_TRUE(after.contains(name)) << name;
    EXPECT_EQ(after.at(name).inode, file.inode) << name << " was replaced";
    EXPECT_TRUE(after.at(name).bytes.starts_with(file.bytes)) << name << " was rewritten";
  }
  // One thread and one attachment more per route; the workspace was registered once.
  EXPECT_EQ(qb::testing::read_lines(threads_log()).size(), 6u);
  EXPECT_EQ(qb::testing::read_lines(config::state_file_path("route-attachments.jsonl")).size(), 6u);
  EXPECT_EQ(after.at("workspaces.jsonl").bytes, before.at("workspaces.jsonl").bytes);
}

TEST_F(RouteLogsTest, AnOpenSeesWhatWasAppendedMeanwhile) {
  auto runtime = open("chat");
  ASSERT_TRUE(runtime);
  const auto thread_id = runtime->status().thread_id;

  // Another writer of the thread log (its own store, lock and projection) closes the thread,
  // whose runtime then stops being registered: the route gets a new thread.
  const threads::ThreadStore other_writer(threads_log());
  ASSERT_TRUE(
      run(threads::store::append_event(
              other_writer, threads::ThreadEvent::closed(thread_id, std::string("elsewhere"))))
          .has_value());
  manager_->runtime_registry().remove(thread_id);
  runtime.reset();
  auto reopened = open("chat");
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->status().thread_id, thread_id);
  EXPECT_EQ(run(manager_->load_thread(thread_id)).value()->status, threads::ThreadStatus::Closed);

  // A workspace registered by another writer is found, not registered again.
  const stdfs::path dir = root() / "elsewhere";
  stdfs::create_directories(dir);
  const WorkspaceStore other_workspaces(workspaces_log());
  const auto registered =
      WorkspaceEvent::registered(WorkspaceId("ws_other"), normalize_cwd(dir), "elsewhere", false);
  ASSERT_TRUE(run(store::append_event(other_workspaces, registered)).has_value());
  const auto lines = qb::testing::read_lines(workspaces_log()).size();
  EXPECT_EQ(run(manager_->register_workspace(dir)).value().workspace_id.as_str(), "ws_other");
  EXPECT_EQ(qb::testing::read_lines(workspaces_log()).size(), lines);

  // A thread log replaced under the manager is read again from its start.
  const std::string kept = qb::testing::read_file(threads_log());
  const stdfs::path replacement = threads_log().string() + ".new";
  qb::testing::write_file(replacement, kept);
  stdfs::rename(replacement, threads_log());
  EXPECT_EQ(run(manager_->load_thread(thread_id)).value()->status, threads::ThreadStatus::Closed);
  stdfs::remove(threads_log());
  EXPECT_EQ(run(manager_->load_thread(thread_id)).value(), std::nullopt);
}

}  // namespace
}  // namespace qb::workspace::manager
