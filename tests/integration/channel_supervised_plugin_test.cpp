// Test label: concurrent

// The fake channel plugin installed in the data folder and run the way the server runs it: the
// channels start with start_ingress, the plugin is registered from its manifest and the settings
// (the channels monitor runs it under the process supervisor, served by the stdio plugin
// bridge), the ingress loop feeds the prompt ingress, and stop_channels ends it. Its chats run the
// fake agent, so every prompt takes the whole road: plugin, lane, thread, agent, and back.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/channels/monitor/monitor.h"
#include "core/channels/monitor/start_ingress.h"
#include "core/channels/prompt/ingress.h"
#include "core/plugins/registry.h"
#include "core/process/supervisor/types.h"
#include "core/testing/processes.h"
#include "tests/integration/channel_plugin_fixture.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;
using json::Json;
namespace monitor = channels::monitor;

// The listed status of the plugin ("<state>" or "<state> <reason>") at each change the monitor
// announced, repeats left out.
class Statuses {
 public:
  void add(std::string status) {
    std::lock_guard lock(mu_);
    if (seen_.empty() || seen_.back() != status) seen_.push_back(std::move(status));
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

boost::asio::awaitable<void> watch_statuses(rt::BroadcastReceiver<std::monostate> changes,
                                            monitor::ChannelMonitor watched,
                                            std::shared_ptr<Statuses> statuses) {
  for (;;) {
    auto change = co_await changes.recv();
    if (!change && !change.error().is_lagged()) co_return;
    auto listing = watched->list();
    for (const auto& runtime : co_await std::move(listing)) {
      std::string status(process::supervisor::state_name(runtime.status));
      if (!runtime.reason.empty()) status += " " + runtime.reason;
      statuses->add(std::move(status));
    }
  }
}

class SupervisedChannelPlugin : public ChannelPluginTest {
 protected:
  void SetUp() override {
    // The watchdog and the restarts after a back-off run on the supervisor's ticks.
    supervisor_options_ = {.tick_period = 100ms};
    ChannelPluginTest::SetUp();
  }

  void TearDown() override {
    stop_channels();
    ChannelPluginTest::TearDown();
    // Neither a plugin nor an agent nor anything they started outlives the test.
    EXPECT_TRUE(eventually([&] { return marked_processes(data_dir()).empty(); }, 20s));
  }

  std::filesystem::path data_dir() const { return tmp_ / "data"; }

  // Installs the fake plugin as "demo" (its n-th start runs the n-th script, all of them with a
  // heartbeat every 200 ms), starts the channels with a watchdog of `heartbeat_timeout`, runs
  // the ingress loop and registers the plugin as the server does.
  void start(const std::vector<std::string>& scripts, std::chrono::seconds heartbeat_timeout) {
    const auto dir = plugins::plugin_dir("demo");
    std::filesystem::create_directories(dir);
    write_file(dir / "plugin.json",
               R"({"id":"demo","name":"Demo","version":"1.2.0","kind":"channel",)"
               R"("runtime":"node","entry":"index.mjs"})");
    std::filesystem::copy_file(fake_channel_file("installed_entry.mjs"), dir / "index.mjs");
    write_file(dir / "env.json",
               json::to_compact(Json{{"FAKE_CHANNEL_MAIN", plugin_script().string()},
                                     {"FAKE_CHANNEL_RECORD", plugin_record_.string()},
                                     {"FAKE_CHANNEL_HEARTBEAT_MS", "200"}}));
    for (std::size_t i = 0; i < scripts.size(); ++i)
      write_file(dir / ("script-" + std::to_string(i + 1) + ".jsonl"), scripts[i]);
    starts_ = dir / "starts";

    monitor::MonitorOptions options;
    options.supervisor = supervisor_;
    options.heartbeat_timeout = heartbeat_timeout;
    options.restart_backoff = 1s;
    channels_.emplace(monitor::start_ingress(runtime_.executor(), manager_, std::move(options)));
    runtime_.spawn(
        monitor::run_ingress_loop(std::move(channels_->ingress_events), channels_->ingress));
    runtime_.spawn(watch_statuses(channel_monitor()->subscribe(), channel_monitor(), statuses_));
    const auto plugin = plugins::find_channel_plugin("demo");
    ASSERT_TRUE(plugin.has_value());
    ASSERT_TRUE(
        runtime_.block_on(monitor::register_channel_plugin(channel_monitor(), "demo", *plugin)));
  }

  const monitor::ChannelMonitor& channel_monitor() const { return channels_->monitor; }

  void stop_channels() {
    if (!channels_ || stopped_) return;
    stopped_ = true;
    runtime_.block_on(monitor::stop_channels(*channels_));
  }

  // The pid of every start of the plugin, in order.
  std::vector<pid_t> plugin_pids() const {
    std::vector<pid_t> pids;
    std::istringstream lines(read_file(starts_));
    for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
    return pids;
  }

  std::optional<monitor::ChannelStartup> channels_;
  bool stopped_ = false;
  std::filesystem::path starts_;
  std::shared_ptr<Statuses> statuses_ = std::make_shared<Statuses>();
};

// A prompt is answered through the agent; the plugin then stops its heartbeats, the watchdog
// replaces it, and the new process's prompt is answered on the same thread.
TEST_F(SupervisedChannelPlugin, WatchdogReplacesAQuietPluginAndPromptsGoOn) {
  ASSERT_NO_FATAL_FAILURE(start({R"({"op":"prompt","text":"hello"}
{"op":"silence"})",
                                 R"({"op":"prompt","text":"again"})"},
                                3s));
  ASSERT_TRUE(recorded_soon("prompt_answer", 2));
  // Each process's prompt was answered after the agent's last reply to it.
  std::vector<std::string> road;
  for (const auto& line : read_json_lines(plugin_record_)) {
    if (line["kind"] == "initialize") road.emplace_back("start");
    if (line["kind"] == "notification" && line["method"] == "_qb/thread_reply" &&
        json::to_compact(line["params"]["reply"]).find(" world") != std::string::npos)
      road.emplace_back("reply");
    if (line["kind"] == "prompt_answer")
      road.push_back(line.contains("result") ? line["result"].value("stopReason", "")
                                             : line.dump());
  }
  EXPECT_EQ(road,
            (std::vector<std::string>{"start", "reply", "end_turn", "start", "reply", "end_turn"}));

  // The replaced process has ended; the monitor announced the watchdog's restart.
  const auto pids = plugin_pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(ended_within(pids[0]));
  // In this order, whatever passed between (spawning).
  const std::vector<std::string> expected = {"running", "crashed watchdog restart requested",
                                             "running"};
  const auto announced = [&] {
    const auto seen = statuses_->seen();
    auto at = seen.begin();
    for (const auto& status : expected) {
      at = std::find(at, seen.end(), status);
      if (at == seen.end()) return false;
      ++at;
    }
    return true;
  };
  EXPECT_TRUE(eventually(announced)) << ::testing::PrintToString(statuses_->seen());

  // Both prompts reached the thread's agent, which stayed warm through the plugin's restart.
  const auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["prompt"][0]["text"], "hello");
  EXPECT_EQ(prompts[1]["prompt"][0]["text"], "again");
  EXPECT_EQ(received("initialize").size(), 1u);

  stop_channels();
  EXPECT_TRUE(ended_within(pids[1]));
  EXPECT_TRUE(runtime_.block_on(channel_monitor()->list()).empty());
}

// While the agent holds the chat's turn, 16 inputs wait behind it and the next one is refused at
// once. The stop of the channels cancels the turn and every waiting input, their answers reach
// the plugin before it is stopped, and no plugin process is left; the agent's host stays with
// the supervisor, whose stop ends it.
TEST_F(SupervisedChannelPlugin, SeventeenthWaitingInputIsBusyAndTheStopLeavesNothingBehind) {
  std::string script = R"({"op":"prompt","text":"!wait-cancel","wait":false}
{"op":"await","method":"_qb/thread_reply"})";
  for (int i = 1; i <= 17; ++i)
    script += "\n" + json::to_compact(Json{
                         {"op", "prompt"}, {"text", "q" + std::to_string(i)}, {"wait", false}});
  ASSERT_NO_FATAL_FAILURE(start({script}, 90s));

  // Steps 2-17 wait; step 18 is refused while they do.
  ASSERT_TRUE(eventually([&] { return !answer_of(18).is_null(); }, 30s));
  const Json busy = {{"code", channels::prompt::ingress::kRefusedCode},
                     {"message", channels::prompt::ingress::kBusyText}};
  EXPECT_EQ(answer_of(18)["error"], busy) << answer_of(18).dump();
  EXPECT_EQ(recorded("prompt_answer").size(), 1u);
  EXPECT_EQ(received("session/prompt").size(), 1u);

  const auto pids = plugin_pids();
  ASSERT_EQ(pids.size(), 1u);
  stop_channels();
  EXPECT_TRUE(process_ended(pids[0]));
  EXPECT_TRUE(runtime_.block_on(channel_monitor()->list()).empty());
  const Json cancelled = {{"stopReason", "cancelled"}};
  ASSERT_EQ(recorded("prompt_answer").size(), 18u) << read_file(plugin_record_);
  for (std::size_t step = 0; step <= 17; ++step) {
    if (step == 1) continue;  // the wait for the first reply
    EXPECT_EQ(answer_of(step)["result"], cancelled) << step << " " << answer_of(step).dump();
  }
  EXPECT_TRUE(no_turn_running());
  EXPECT_EQ(received("session/cancel").size(), 1u);
  EXPECT_EQ(received("session/prompt").size(), 1u);
  // What runs of the test's children is the thread's agent alone, held by the supervisor.
  const auto left = marked_processes(data_dir());
  EXPECT_EQ(left.size(), 1u);
  EXPECT_EQ(processes_with_env(record_env()), 1);
  stop_thread_hosts();
  EXPECT_TRUE(no_process_left());
}

}  // namespace
}  // namespace qb::testing
