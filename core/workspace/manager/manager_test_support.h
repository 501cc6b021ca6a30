#pragma once
// A workspace manager over a temporary data folder, on a runtime of the test's own.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "core/config/paths.h"
#include "core/config/settings_test_support.h"
#include "core/rt/runtime.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/store.h"

namespace qb::workspace::manager::testing {

class ManagerTest : public config::testing::TempDataDirTest {
 protected:
  void start_manager(ManagerOptions options = {}) {
    manager_ = WorkspaceManager::create(runtime_.executor(), std::move(options));
  }
  void TearDown() override {
    notices_.reset();
    manager_.reset();
    runtime_.stop();
    TempDataDirTest::TearDown();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  static std::filesystem::path workspaces_log() {
    return config::state_file_path("workspaces.jsonl");
  }
  static std::filesystem::path threads_log() {
    return config::state_file_path("workspace-threads.jsonl");
  }

  // Appends an "archived" event of workspace `id` to the manager's workspace log.
  void archive(const WorkspaceId& id) {
    WorkspaceEvent::Archived archived;
    archived.schema_version = 1;
    archived.event_id = "evt_a";
    archived.occurred_at = "2026-01-01T00:00:00.000Z";
    archived.workspace_id = id;
    ASSERT_TRUE(run(store::append_event(manager_->workspace_store(), WorkspaceEvent{archived})));
  }

  rt::Runtime runtime_;
  std::shared_ptr<WorkspaceManager> manager_;
  std::optional<rt::BroadcastReceiver<ChangeNotice>> notices_;
};

}  // namespace qb::workspace::manager::testing
