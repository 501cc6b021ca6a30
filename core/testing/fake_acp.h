#pragma once
// The scripted SDK-based ACP agent of the integration tests: a resolve context that runs it for
// every agent id, host handlers that record what reaches the client, reading back what the
// agent received, and a fixture that runs it under a supervisor of the test's own and checks
// that none of its processes is left running.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/runtime/command.h"
#include "core/agents/runtime/connection.h"
#include "core/json/json.h"
#include "core/process/supervisor/supervisor.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"

namespace qb::testing {

// tests/fake_agents/acp_agent.mjs of the source tree.
std::filesystem::path fake_agent_script();

// Command resolution that runs the fake agent (under node) for any agent id; the definition it
// reports has the id `agent_id`, so that id is the canonical one.
agents::runtime::ResolveContext fake_agent_resolve(std::string agent_id);

// Takes every update and refuses every permission request.
class QuietHandler : public agents::runtime::AgentHostHandler {
 public:
  boost::asio::awaitable<std::expected<void, acp::AcpError>> session_notification(
      json::Json) override;
  boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> request_permission(
      json::Json) override;
};

// Records the text of every update, every permission request and how each prompt ended (true:
// completed). Answers a permission request by selecting `allow_option`, or refuses it when
// there is none.
class RecordingHandler : public agents::runtime::AgentHostHandler {
 public:
  explicit RecordingHandler(std::optional<std::string> allow_option = std::nullopt)
      : allow_option_(std::move(allow_option)) {}

  boost::asio::awaitable<std::expected<void, acp::AcpError>> session_notification(
      json::Json n) override;
  boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> request_permission(
      json::Json request) override;
  boost::asio::awaitable<std::expected<void, std::string>> prompt_finished(bool completed) override;

  std::vector<std::string> texts() EXCLUDES(mu_);
  std::vector<json::Json> permission_requests() EXCLUDES(mu_);
  std::vector<bool> finished() EXCLUDES(mu_);
  // Whether `n` texts have come within 20 seconds.
  bool wait_for_texts(std::size_t n) EXCLUDES(mu_);

 private:
  const std::optional<std::string> allow_option_;
  util::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> texts_ GUARDED_BY(mu_);
  std::vector<json::Json> permission_requests_ GUARDED_BY(mu_);
  std::vector<bool> finished_ GUARDED_BY(mu_);
};

// A prompt of one text block.
json::Json text_prompt(const std::string& text);

// The params of every message with `method` that the agent recorded in `record`, in order.
std::vector<json::Json> received(const std::filesystem::path& record, std::string_view method);

// Whether every child of `supervisor` is stopped within `limit`, waiting on its snapshots.
bool all_stopped(rt::Runtime& runtime, const process::supervisor::ProcessSupervisor& supervisor,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// A test that runs the fake agent: a data folder of its own (QUILLBAY_DATA_DIR, "data" in the
// test's folder), a runtime, a supervisor of the test's own that is shut down after the test,
// and the file in which the agent records every message it receives (FAKE_ACP_RECORD, which also
// marks the agent's processes).
template <class Base = ::testing::Test>
class FakeAgentTest : public Base {
 protected:
  void SetUp() override {
    env_.set("QUILLBAY_DATA_DIR", tmp_.dir("data").string());
    supervisor_ = process::supervisor::ProcessSupervisor::create(
        runtime_.executor(), std::make_shared<process::ChildRegistry>(), supervisor_options_);
  }
  void TearDown() override { runtime_.block_on(supervisor_->shutdown()); }

  // The variable to give the agent: "FAKE_ACP_RECORD" and the record file.
  std::pair<std::string, std::string> record_var() const {
    return {"FAKE_ACP_RECORD", record_.string()};
  }
  // The same as one entry of an environment, "FAKE_ACP_RECORD=<record file>".
  std::string record_env() const { return record_var().first + "=" + record_var().second; }
  // What the agent received with `method`, in order.
  std::vector<json::Json> received(std::string_view method) const {
    return qb::testing::received(record_, method);
  }
  // Whether every agent process is gone within 20 seconds: stopped by the supervisor, and none
  // of this test's left in /proc.
  bool no_process_left() {
    return all_stopped(runtime_, *supervisor_) && no_process_with_env(record_env());
  }

  TempDir tmp_{"fake-agent"};
  ScopedEnv env_;
  std::filesystem::path record_ = tmp_ / "received.jsonl";
  rt::Runtime runtime_{2};
  // Without a tick task by default; a test that needs the supervisor's ticks (its watchdog,
  // back-off restarts) sets them before SetUp.
  process::supervisor::SupervisorOptions supervisor_options_{.run_tick_task = false};
  std::optional<process::supervisor::ProcessSupervisor> supervisor_;
};

}  // namespace qb::testing
