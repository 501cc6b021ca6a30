/*
 * Lets synchronous tests drive the manager's coroutines and look at the logs it writes. A derived
 * test calls `start_manager` once its data folder is set up, then passes each manager call to
 * `run`, which blocks until the result is there. The log path helpers name the files the manager
 * itself uses, so a test can read them or write to them directly. The host here answers from fixed
 * values without starting anything.
 */
#pragma once
// A workspace manager over a temporary data folder, on a runtime of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "core/config/paths.h"
#include "core/config/settings_test_support.h"
#include "core/rt/runtime.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/store.h"

namespace qb::workspace::manager::testing {

// Starts at once; a prompt whose text is "fail" fails, any other ends the turn.
class InstantHost : public threads::runtime::ThreadHost {
 public:
  boost::asio::awaitable<
      std::expected<threads::runtime::HostStartOutcome, threads::runtime::AcpError>>
  start(threads::runtime::HostStart) override {
    co_return threads::runtime::HostStarted{};
  }
  boost::asio::awaitable<std::expected<std::string, threads::runtime::AcpError>> new_session(
      std::filesystem::path) override {
    co_return std::string("s-1");
  }
  boost::asio::awaitable<threads::runtime::PromptOutcome> prompt(
      std::string, threads::runtime::Json content) override {
    // The content must be a list whose first item has a "text" field; `at` throws on any other
    // shape.
    if (content.at(0).at("text") == "fail")
      co_return std::unexpected(threads::runtime::AcpError::internal("boom"));
    co_return threads::runtime::Json{{"stopReason", "end_turn"}};
  }
  // Nothing to stop: `prompt` finishes without ever waiting.
  void cancel(const std::string&) override {}
  boost::asio::awaitable<void> shutdown() override {
    live_ = false;
    co_return;
  }
  bool live() const override { return live_; }
  threads::runtime::Json initialize_response() const override {
    return threads::runtime::Json{{"protocolVersion", 1}};
  }

 private:
  // Atomic, so `live` can be asked from one thread while `shutdown` runs on another.
  std::atomic<bool> live_{true};
};

class ManagerTest : public config::testing::TempDataDirTest {
 protected:
  void start_manager(ManagerOptions options = {}) {
    manager_ = WorkspaceManager::create(runtime_.executor(), std::move(options));
  }
  // Goes in reverse order of setup: the receiver and this reference to the manager are dropped
  // while the runtime still exists, and the base class cleans up only after the runtime has
  // stopped.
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
    // Goes through the store and not through a manager method, with fixed event id and time, so
    // the manager learns of it only by reading the log.
    WorkspaceEvent::Archived archived;
    archived.schema_version = 1;
    archived.event_id = "evt_a";
    archived.occurred_at = "2026-01-01T00:00:00.000Z";
    archived.workspace_id = id;
    ASSERT_TRUE(run(store::append_event(manager_->workspace_store(), WorkspaceEvent{archived})));
  }

  // Declared before the manager, so it is destroyed after it.
  rt::Runtime runtime_;
  std::shared_ptr<WorkspaceManager> manager_;
  std::optional<rt::BroadcastReceiver<ChangeNotice>> notices_;
};

}  // namespace qb::workspace::manager::testing
