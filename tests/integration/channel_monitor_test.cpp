// Test label: concurrent

// The channels monitor with the real supervisor and node children: crash restarts with back-off,
// the heartbeat watchdog (fed through the plugin host), stop/start/restart/unregister/list, the
// HTTP bodies, the plugin's environment and the stop of the channels.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

#include "core/channels/launch_spec.h"
#include "core/channels/monitor/monitor.h"
#include "core/channels/monitor/start_ingress.h"
#include "core/log/log.h"
#include "core/process/supervisor/supervisor.h"
#include "core/testing/fake_acp.h"
#include "core/testing/files.h"
#include "core/workspace/manager/manager.h"
#include "server/api/channels.h"
#include "tests/integration/process_fixture.h"

namespace qb::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using channels::ChannelLaunchSpec;
using channels::PluginHost;
using channels::monitor::ChannelRuntime;
using process::supervisor::ChildBridge;
using process::supervisor::ChildState;

// What the plugins reported, per channel instance.
class Reports {
 public:
  void started(const std::string& id, json::Json report) {
    std::lock_guard lk(mu_);
    starts_[id].push_back(std::move(report));
  }
  std::size_t starts(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = starts_.find(id);
    return it == starts_.end() ? 0 : it->second.size();
  }
  json::Json last(const std::string& id) const {
    std::lock_guard lk(mu_);
    return starts_.at(id).back();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<json::Json>> starts_;
};

// Reads the plugin's lines: a report is recorded, a heartbeat goes to the plugin host as a
// plugin's "_qb/heartbeat" would. The end of the output ends the generation.
class LineBridge : public ChildBridge {
 public:
  LineBridge(std::string id, PluginHost host, std::shared_ptr<Reports> reports)
      : id_(std::move(id)), host_(std::move(host)), reports_(std::move(reports)) {}

  asio::awaitable<process::supervisor::BridgeOutcome> run(process::supervisor::ChildIo io,
                                                          rt::WatchReceiver<bool>) override {
    asio::streambuf buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(io.stdout_pipe, buf, '\n',
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return process::supervisor::BridgeOutcome::finished();
      std::string line(asio::buffers_begin(buf.data()),
                       asio::buffers_begin(buf.data()) + static_cast<long>(n) - 1);
      buf.consume(n);
      if (line == "heartbeat") host_.heartbeat(id_);
      if (line.starts_with("start "))
        reports_->started(id_, json::Json::parse(line.substr(6), nullptr, false));
    }
  }

 private:
  std::string id_;
  PluginHost host_;
  std::shared_ptr<Reports> reports_;
};

class ChannelMonitorIt : public ProcessTest {
 protected:
  void SetUp() override {
    process::supervisor::SupervisorOptions sup_options;
    sup_options.tick_period = std::chrono::milliseconds(100);
    supervisor_.emplace(process::supervisor::ProcessSupervisor::create(
        runtime_.executor(), std::make_shared<process::ChildRegistry>(), sup_options));
  }
  void TearDown() override {
    if (channels_) runtime_.block_on(channels::monitor::stop_channels(*channels_));
    runtime_.block_on(supervisor_->shutdown());
    ProcessTest::TearDown();
  }

  // Starts the channels with a one-second watchdog and back-off.
  void start_channels() {
    channels::monitor::MonitorOptions options;
    options.supervisor = supervisor_;
    options.heartbeat_timeout = std::chrono::seconds(1);
    options.restart_backoff = std::chrono::seconds(1);
    options.make_bridge = [reports = reports_](const ChannelLaunchSpec& spec,
                                               const channels::monitor::BridgeHandles& handles) {
      return std::make_unique<LineBridge>(spec.instance_id, handles.plugin_host, reports);
    };
    channels_.emplace(channels::monitor::start_ingress(
        runtime_.executor(), workspace::manager::WorkspaceManager::create(runtime_.executor()),
        std::move(options)));
  }

  // A plugin folder holding the stand-in plugin as its entry and its mode.
  ChannelLaunchSpec plugin(const std::string& id, std::string_view mode) {
    const auto dir = plugins_.dir(id);
    fs::copy_file(
        fake_agent_script().parent_path().parent_path() / "integration" / "channel_plugin.mjs",
        dir / "index.mjs");
    write_file(dir / "mode", mode);
    return ChannelLaunchSpec{.kind = id,
                             .instance_id = id,
                             .actor_id = id,
                             .version = "1.4.0",
                             .runtime = "node",
                             .plugin_dir = dir,
                             .entry_path = dir / "index.mjs",
                             .config = json::Json::object(),
                             .topic_routes = false};
  }

  const channels::monitor::ChannelMonitor& monitor() const { return channels_->monitor; }

  bool register_plugin(const std::string& id, std::string_view mode) {
    return runtime_.block_on(monitor()->register_instance(plugin(id, mode)));
  }

  std::vector<ChannelRuntime> list() { return runtime_.block_on(monitor()->list()); }

  // The listed runtime of `id`, once `check` holds for it (within 15 seconds).
  std::optional<ChannelRuntime> wait_listed(const std::string& id,
                                            std::function<bool(const ChannelRuntime&)> check) {
    std::optional<ChannelRuntime> found;
    eventually(
        [&] {
          for (auto& r : list()) {
            if (r.instance_id == id && check(r)) {
              found = r;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(15));
    return found;
  }

  static bool running(const ChannelRuntime& r) { return r.status == ChildState::Running; }

  pid_t pid_of(const std::string& id) const {
    return static_cast<pid_t>(reports_->last(id)["pid"].get<int>());
  }

  // Supervisor log lines with `message` whose field `key` is `value`.
  static std::size_t count(const log::CaptureSink& logs, std::string_view message,
                           std::string_view key, std::string_view value) {
    std::size_t n = 0;
    for (const auto& r : logs.records()) {
      if (r.message != message) continue;
      for (const auto& f : r.fields) n += f.key == key && f.value == value ? 1 : 0;
    }
    return n;
  }

  TempDir plugins_{"plugins"};
  std::optional<process::supervisor::ProcessSupervisor> supervisor_;
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  std::optional<channels::monitor::ChannelStartup> channels_;
};

TEST_F(ChannelMonitorIt, CrashingPluginIsRestartedWithGrowingBackoff) {
  log::CaptureSink logs;
  start_channels();
  auto changes = monitor()->subscribe();
  ASSERT_TRUE(register_plugin("crasher", "crash"));
  ASSERT_TRUE(
      eventually([&] { return reports_->starts("crasher") >= 3; }, std::chrono::seconds(20)));
  EXPECT_GE(count(logs, "crashed", "respawn_in_secs", "1"), 1u);
  EXPECT_GE(count(logs, "crashed", "respawn_in_secs", "2"), 1u);
  // The exit status is read when the process has ended within a short grace after its output
  // closed; a slow exit reads as a clean end of the bridge.
  auto crashed = wait_listed("crasher", [](const ChannelRuntime& r) {
    return r.status == ChildState::Crashed &&
           (r.reason == "process exited with exit code: 3" || r.reason == "clean bridge exit");
  });
  EXPECT_TRUE(crashed.has_value());
  // The registration and the supervisor's status changes were announced.
  EXPECT_TRUE(changes.try_recv().has_value());
}

TEST_F(ChannelMonitorIt, WatchdogRestartsSilentPluginAndHeartbeatsKeepOthersRunning) {
  log::CaptureSink logs;
  start_channels();
  ASSERT_TRUE(register_plugin("beater", "beat"));
  ASSERT_TRUE(register_plugin("quiet", "silent"));
  ASSERT_TRUE(eventually([&] { return reports_->starts("quiet") >= 2; }, std::chrono::seconds(20)));
  EXPECT_GE(count(logs, "watchdog_fired", "label", "quiet"), 1u);
  EXPECT_EQ(count(logs, "watchdog_fired", "label", "beater"), 0u);
  EXPECT_EQ(reports_->starts("beater"), 1u);
  auto beater = wait_listed("beater", running);
  ASSERT_TRUE(beater.has_value());
  EXPECT_EQ(beater->reason, "");
}

TEST_F(ChannelMonitorIt, StopStartRestartUnregisterListAndShutdown) {
  start_channels();
  for (const auto* id : {"b", "a", "C"}) ASSERT_TRUE(register_plugin(id, "beat")) << id;
  EXPECT_EQ(runtime_.block_on(monitor()->list_instances()),
            (std::vector<std::string>{"C", "a", "b"}));

  // A second registration of an id is refused and leaves the first process alone.
  {
    log::CaptureSink logs;
    auto again = plugin("a-dup", "beat");
    again.instance_id = "a";
    EXPECT_FALSE(runtime_.block_on(monitor()->register_instance(again)));
    EXPECT_EQ(
        count(logs, "refusing duplicate channel instance registration", "channel_instance", "a"),
        1u);
    EXPECT_EQ(
        count(logs, "refusing duplicate channel instance registration", "channel_kind", "a-dup"),
        1u);
  }

  // A supervised process that is no channel plugin is never listed, even under a listed label.
  auto agent = runtime_.block_on(supervisor_->start(
      "b",
      process::supervisor::ChildSpec{"node", {"-e", "setInterval(() => {}, 1 << 30)"}, {}, {}, {}},
      process::supervisor::RestartPolicy::never(),
      [this] { return std::make_unique<LineBridge>("agent", channels_->plugin_host, reports_); },
      process::ChildKind::AcpAgent));
  ASSERT_TRUE(agent.has_value());

  for (const std::string id : {"C", "a", "b"}) {
    ASSERT_TRUE(wait_listed(id, running)) << id;
    ASSERT_TRUE(eventually([&] { return reports_->starts(id) == 1; })) << id;
  }
  const auto listed = list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].instance_id, "C");
  EXPECT_EQ(listed[1].instance_id, "a");
  EXPECT_EQ(listed[2].instance_id, "b");
  const std::string body = runtime_.block_on(server::api::channels::channels_list_body(monitor()));
  const std::string a_record = R"({"instance_id":"a","kind":"a","version":"1.4.0","plugin_dir":")" +
                               (plugins_.path() / "a").string() +
                               R"(","status":"running","reason":null})";
  EXPECT_NE(body.find(a_record), std::string::npos) << body;
  EXPECT_EQ(json::Json::parse(body).size(), 3u);

  // Stop keeps the instance; start brings a new process.
  const pid_t a_first = pid_of("a");
  ASSERT_TRUE(runtime_.block_on(monitor()->stop("a")).has_value());
  EXPECT_TRUE(gone_within(a_first));
  auto stopped = wait_listed("a", [](const ChannelRuntime& r) {
    return r.status == ChildState::Stopped && r.reason == "stopped by user";
  });
  EXPECT_TRUE(stopped.has_value());
  EXPECT_EQ(runtime_.block_on(monitor()->list_instances()),
            (std::vector<std::string>{"C", "a", "b"}));
  auto started = runtime_.block_on(server::api::channels::start_instance(monitor(), "a"));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started, "Starting a");
  ASSERT_TRUE(eventually([&] { return reports_->starts("a") == 2; }));
  EXPECT_NE(pid_of("a"), a_first);

  // Restart replaces the process at once.
  const pid_t b_first = pid_of("b");
  ASSERT_TRUE(runtime_.block_on(monitor()->restart("b")).has_value());
  ASSERT_TRUE(eventually([&] { return reports_->starts("b") == 2; }));
  EXPECT_TRUE(gone_within(b_first));

  // Unregister removes the instance; a second one names it unknown.
  const pid_t c_pid = pid_of("C");
  ASSERT_TRUE(runtime_.block_on(monitor()->unregister("C")).has_value());
  EXPECT_TRUE(gone_within(c_pid));
  EXPECT_EQ(runtime_.block_on(monitor()->list_instances()), (std::vector<std::string>{"a", "b"}));
  auto again = runtime_.block_on(monitor()->unregister("C"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "unknown channel instance: C");

  // The stop of the channels unregisters every instance; one the supervisor no longer knows is
  // reported and skipped.
  std::uint64_t b_process = 0;
  for (const auto& s : supervisor_->snapshot()) {
    if (s.label == "b" && s.kind == process::ChildKind::ChannelPlugin) b_process = s.id;
  }
  ASSERT_NE(b_process, 0u);
  ASSERT_TRUE(runtime_.block_on(supervisor_->unregister(b_process)).has_value());
  const std::string lost = "process #" + std::to_string(b_process) + " is not registered";
  auto refused = runtime_.block_on(monitor()->unregister("b"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), lost);
  EXPECT_EQ(runtime_.block_on(monitor()->list_instances()), (std::vector<std::string>{"a", "b"}));
  log::CaptureSink logs;
  const pid_t a_last = pid_of("a");
  runtime_.block_on(channels::monitor::stop_channels(*channels_));
  EXPECT_EQ(count(logs, "failed to stop channel plugin", "channel_instance", "b"), 1u);
  EXPECT_EQ(count(logs, "failed to stop channel plugin", "error", lost), 1u);
  EXPECT_EQ(count(logs, "failed to stop channel plugin", "channel_instance", "a"), 0u);
  EXPECT_TRUE(gone_within(a_last));
  EXPECT_TRUE(runtime_.block_on(monitor()->list_instances()).empty());
  ASSERT_TRUE(runtime_.block_on(supervisor_->unregister(*agent)).has_value());
}

// The plugin runs "node <entry>" in its folder with an allow-listed environment: the program's
// keys and tokens stay behind, its private state folder is named.
TEST_F(ChannelMonitorIt, PluginGetsItsFolderAndAnAllowListedEnvironment) {
  // Set before the child environment is first built (ctest runs each test in a process of its
  // own); the check of every name below holds either way.
  ScopedEnv outside;
  outside.set("QUILLBAY_API_TOKEN", "secret-token");
  outside.set("OPENAI_API_KEY", "sk-secret");
  outside.set("HTTPS_PROXY", "http://127.0.0.1:9");
  const auto& base = process::env::shared_env_cache();
  ASSERT_TRUE(base.contains("HOME"));
  start_channels();
  ASSERT_TRUE(register_plugin("envy", "silent"));
  ASSERT_TRUE(eventually([&] { return reports_->starts("envy") == 1; }));
  const auto report = reports_->last("envy");
  const auto dir = plugins_.path() / "envy";
  EXPECT_EQ(report.value("cwd", ""), dir.string());
  EXPECT_EQ(report.value("argv", json::Json()), json::Json::array({(dir / "index.mjs").string()}));

  // Nothing beyond the allow-list and the two variables the program adds.
  const auto env = report.value("env", json::Json::object());
  for (const auto& [name, value] : env.items()) {
    const bool added = name == "QUILLBAY_PLUGIN_STATE_DIR" || name == "QUILLBAY_CHILD_RUN";
    EXPECT_TRUE(added || !process::env::retain_allowed({{name, ""}},
                                                       channels::monitor::plugin_env_allow_list())
                              .empty())
        << name;
  }
  for (const auto* secret : {"QUILLBAY_API_TOKEN", "OPENAI_API_KEY", "QUILLBAY_DATA_DIR"}) {
    EXPECT_FALSE(env.contains(secret)) << secret;
  }
  if (base.contains("HTTPS_PROXY")) {
    EXPECT_EQ(env.value("HTTPS_PROXY", ""), base.at("HTTPS_PROXY"));
  }
  EXPECT_EQ(env.value("HOME", ""), base.at("HOME"));
  EXPECT_EQ(env.value("PATH", ""), process::env::child_path().at("PATH"));
  const auto dirs = channels::channel_instance_dirs("envy");
  EXPECT_EQ(env.value("QUILLBAY_PLUGIN_STATE_DIR", ""), dirs.state_dir.string());
  EXPECT_TRUE(env.contains("QUILLBAY_CHILD_RUN"));  // the marker of the orphan sweep
  EXPECT_EQ(mode_of(dirs.state_dir) & 0777, 0700u);
  EXPECT_EQ(mode_of(dirs.cache_dir) & 0777, 0700u);
}

}  // namespace
}  // namespace qb::testing
