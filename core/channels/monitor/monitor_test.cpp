/*
 * Drives the channels monitor through its handle and checks what each call answers, logs, hands to
 * the supervisor and broadcasts as a change. The fixture starts a fresh monitor for each of its
 * tests, over temporary data and plugin folders, and subscribes to changes before the test body
 * acts. Calls to the monitor are coroutines, so a test blocks on the runtime for each reply before
 * it looks at the shared supervisor or the change receiver. The two plain tests at the wire form
 * and the environment list need no running monitor.
 */
#include "core/channels/monitor/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/channels/launch_spec.h"
#include "core/channels/monitor/monitor_test_support.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/process/env/env.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"

namespace qb::channels::monitor {
namespace {

namespace fs = std::filesystem;
using process::supervisor::ProcessSupervisor;

// One id serves as kind, instance and actor, so an expected log field or folder name is the same
// whichever of them it comes from.
ChannelLaunchSpec spec_for(const std::string& id, const fs::path& dir, const fs::path& entry) {
  return ChannelLaunchSpec{.kind = id,
                           .instance_id = id,
                           .actor_id = id,
                           .version = "1.4.0",
                           .runtime = "node",
                           .plugin_dir = dir,
                           .entry_path = entry,
                           .config = nullptr,
                           .topic_routes = false};
}

// The value of field `key` of the first record with `message`; "(no record)" without one.
std::string field_of(const log::CaptureSink& logs, std::string_view message, std::string_view key) {
  // Only the first record with the message counts: a later one with the same text is not looked
  // at, even when the first lacks the key.
  for (const auto& r : logs.records()) {
    if (r.message != message) continue;
    for (const auto& f : r.fields) {
      if (f.key == key) return f.value;
    }
    return "(no field)";
  }
  return "(no record)";
}

// A monitor on a supervisor of its own; these tests never get as far as starting a process.
class ChannelMonitorTest : public ::testing::Test {
 protected:
  // The subscription has to exist before the test body runs, or a change made there could go
  // unseen. The plugin host and the ingress in `started` are dropped when this returns; only the
  // monitor and a supervisor handle are kept.
  void SetUp() override {
    auto started = start_test_channels(runtime_.executor());
    supervisor_.emplace(started.supervisor);
    monitor_ = started.channels.monitor;
    changes_rx_.emplace(monitor_->subscribe());
  }
  // Stops the tasks while the monitor, the receiver and the supervisor still exist; the members
  // are destroyed only after this.
  void TearDown() override { runtime_.stop(); }

  // Blocks the test thread until the coroutine has finished, so the assertions after it see its
  // result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Takes one waiting change without blocking. Any error of try_recv, an empty queue included,
  // reads as "no change".
  bool changed() { return changes_rx_->try_recv().has_value(); }

  testing::TempDir data_{"monitor"};
  // Initialised from data_, which must therefore be declared before it.
  testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  testing::TempDir plugins_{"plugins"};
  // Declared before the members that work on its executor, so that they are destroyed first.
  rt::Runtime runtime_;
  // Optional, like the receiver below, because it can only be filled in SetUp, once there is an
  // executor.
  std::optional<ProcessSupervisor> supervisor_;
  std::optional<rt::BroadcastReceiver<std::monostate>> changes_rx_;
  ChannelMonitor monitor_;
};

// Every refusal before the supervisor: false, one log line naming the instance, nothing
// supervised, listed or announced.
TEST_F(ChannelMonitorTest, RefusedRegistrationsStartNothing) {
  const auto dir = plugins_.dir("demo");
  const auto entry = plugins_.file("demo/index.js", "");
  const auto outside = plugins_.file("outside.js", "");
  // The link's own path lies inside the plugin folder and only its target lies outside, so
  // comparing unresolved paths would let it through.
  fs::create_symlink(outside, dir / "linked.js");
  struct Case {
    ChannelLaunchSpec spec;
    std::string message;
    std::string field;
    std::string value;
  };
  // The "web" and "tui" rows have a good folder and entry, so only the id can refuse them. The
  // "demo" rows vary the path: one climbs out with "..", one goes through the link, one names the
  // folder itself as its entry, and one has an entry below a folder that does not exist. Both
  // outside.js targets are real files, so they are not refused for being absent.
  const std::vector<Case> cases{
      {spec_for("web", dir, entry), "refusing channel plugin with a built-in chat id",
       "channel_instance", "web"},
      {spec_for("tui", dir, entry), "refusing channel plugin with a built-in chat id",
       "channel_instance", "tui"},
      {spec_for("demo", dir, dir / ".." / "outside.js"),
       "refusing channel plugin entry outside its plugin folder", "channel_instance", "demo"},
      {spec_for("demo", dir, dir / "linked.js"),
       "refusing channel plugin entry outside its plugin folder", "entry",
       (dir / "linked.js").string()},
      {spec_for("demo", dir, dir), "refusing channel plugin entry outside its plugin folder",
       "channel_instance", "demo"},
      {spec_for("demo", plugins_.path() / "missing", plugins_.path() / "missing" / "index.js"),
       "refusing channel plugin entry outside its plugin folder", "channel_instance", "demo"},
  };
  for (const auto& c : cases) {
    // A new sink for each case: several cases share a message, and field_of would otherwise find
    // the record of an earlier one.
    log::CaptureSink logs;
    EXPECT_FALSE(run(monitor_->register_instance(c.spec))) << c.message;
    EXPECT_EQ(field_of(logs, c.message, c.field), c.value) << c.message;
    EXPECT_TRUE(supervisor_->snapshot().empty());
    EXPECT_FALSE(changed());
  }
  EXPECT_TRUE(run(monitor_->list_instances()).empty());
  // The refusal comes before any state folder is made for the instance.
  EXPECT_FALSE(fs::exists(channel_instance_dirs("demo").state_dir));
}

// A file where the state folder must go: the cache folder is made, then the state folder fails.
TEST_F(ChannelMonitorTest, StateFolderThatCannotBeMadeRefusesTheInstance) {
  const auto dir = plugins_.dir("demo");
  const auto entry = plugins_.file("demo/index.js", "");
  // A plain file now occupies the path that should become the parent of the state folder, so no
  // folder can be created below it.
  data_.file("state/channels", "not a folder");
  log::CaptureSink logs;
  EXPECT_FALSE(run(monitor_->register_instance(spec_for("demo", dir, entry))));
  EXPECT_EQ(
      field_of(logs, "failed to prepare private plugin runtime directories", "channel_instance"),
      "demo");
  // Checks only that an error text is attached, since its wording depends on the system. That the
  // record exists is settled by the check before.
  EXPECT_NE(field_of(logs, "failed to prepare private plugin runtime directories", "error"),
            "(no field)");
  // field_of gives back field values only, so the level is read from the records directly.
  for (const auto& r : logs.records()) {
    if (r.message == "failed to prepare private plugin runtime directories") {
      EXPECT_EQ(r.level, log::Level::Error);
    }
  }
  // Shows how far the preparation got: the cache folder stays behind after the refusal.
  EXPECT_TRUE(fs::is_directory(channel_instance_dirs("demo").cache_dir));
  EXPECT_TRUE(supervisor_->snapshot().empty());
  EXPECT_FALSE(changed());
  EXPECT_TRUE(run(monitor_->list()).empty());
}

// The four operations that answer a text error.
using TextOp = boost::asio::awaitable<std::expected<void, std::string>> (ChannelMonitorHandle::*)(
    std::string) const;
// Member pointers let one loop put the same expectation to all four operations.
const TextOp kTextOps[] = {&ChannelMonitorHandle::stop, &ChannelMonitorHandle::unregister,
                           &ChannelMonitorHandle::restart, &ChannelMonitorHandle::start};

TEST_F(ChannelMonitorTest, OperationsOnUnknownInstancesNameTheId) {
  for (TextOp op : kTextOps) {
    // The handle is dereferenced first because shared_ptr has no ->* operator.
    auto r = run(((*monitor_).*op)("nope"));
    // A fatal assertion, because reading error() of a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "unknown channel instance: nope");
  }
  // A heartbeat gives no reply to check, so the empty lists and the silent broadcast below stand
  // as its result.
  monitor_->heartbeat("nope");  // ignored
  EXPECT_TRUE(run(monitor_->list()).empty());
  EXPECT_TRUE(run(monitor_->snapshot()).empty());
  EXPECT_FALSE(changed());
}

// Once the owner task no longer runs, every operation answers without it.
TEST_F(ChannelMonitorTest, OperationsAfterTheOwnerEndedAnswerStopped) {
  runtime_.stop();  // aborts the owner task
  // The runtime must run again for block_on to complete the calls below. The owner task was
  // spawned in SetUp and is not spawned anew, so the handle is left without its owner.
  runtime_.start();
  const auto dir = plugins_.dir("demo");
  const auto entry = plugins_.file("demo/index.js", "");
  // Folder and entry are valid here, so this is not one of the path refusals.
  EXPECT_FALSE(run(monitor_->register_instance(spec_for("demo", dir, entry))));
  for (TextOp op : kTextOps) {
    auto r = run(((*monitor_).*op)("demo"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "channel monitor stopped");
  }
  EXPECT_TRUE(run(monitor_->list()).empty());
  EXPECT_TRUE(run(monitor_->list_instances()).empty());
  // Returning at all is what is tested: a shutdown that waited for the ended owner would hang
  // here.
  run(monitor_->shutdown());
  monitor_->heartbeat("demo");
  EXPECT_TRUE(supervisor_->snapshot().empty());
}

// The last handle gone: the owner ends and takes the supervisor-event forwarder with it, so the
// change broadcast closes for its subscribers.
TEST_F(ChannelMonitorTest, DroppingTheLastHandleEndsOwnerAndForwarder) {
  // A second subscription, because this one is moved into the coroutine below while the fixture's
  // own is dropped.
  auto rx = monitor_->subscribe();
  changes_rx_.reset();
  std::weak_ptr<ChannelMonitorHandle> weak = monitor_;
  monitor_.reset();
  // Proves that monitor_ was the only strong owner; a strong reference kept by a task would keep
  // the handle, and so the owner, alive.
  EXPECT_TRUE(weak.expired());
  // The receiver is passed as a parameter, so it lives in the coroutine frame; the lambda captures
  // nothing that could end before the coroutine does.
  auto closed = run([](rt::BroadcastReceiver<std::monostate> r) -> boost::asio::awaitable<bool> {
    auto waited = co_await rt::with_timeout(std::chrono::seconds(10), r.recv());
    // Three conditions in turn: the wait did not time out, recv gave an error instead of a change,
    // and that error means closed and not some other failure.
    co_return waited.has_value() && !waited->has_value() && waited->error().is_closed();
  }(std::move(rx)));
  EXPECT_TRUE(closed);
}

// Comparing compact text also pins the member order. An empty reason becomes null while an empty
// version stays "", and an absent plugin_dir becomes null. The byte 0xff, invalid in UTF-8, comes
// out as U+FFFD (ef bf bd); it sits in an ordinary literal because raw strings do not process
// escapes.
TEST(ChannelMonitorWire, RecordsKeepTheirMemberOrderAndNulls) {
  struct Case {
    ChannelRuntime runtime;
    std::string json;
  };
  const std::vector<Case> cases{
      {{"demo", "demo", "", "1.4.0", fs::path("/p/demo"), ChildState::Running},
       R"({"instance_id":"demo","kind":"demo","version":"1.4.0","plugin_dir":"/p/demo",)"
       R"("status":"running","reason":null})"},
      {{"qq", "qq", "process exited with exit code: 3", "", std::nullopt, ChildState::Crashed},
       R"({"instance_id":"qq","kind":"qq","version":"","plugin_dir":null,"status":"crashed",)"
       R"("reason":"process exited with exit code: 3"})"},
      {{"a", "b", "stopped by user", "1", fs::path("/p/\xff"), ChildState::Stopped},
       R"({"instance_id":"a","kind":"b","version":"1","plugin_dir":"/p/)"
       "\xef\xbf\xbd"
       R"(","status":"stopped","reason":"stopped by user"})"},
      {{"n", "n", "", "", fs::path("/n"), ChildState::NotStarted},
       R"({"instance_id":"n","kind":"n","version":"","plugin_dir":"/n","status":"not_started",)"
       R"("reason":null})"},
      {{"s", "s", "spawning", "", fs::path("/s"), ChildState::Spawning},
       R"({"instance_id":"s","kind":"s","version":"","plugin_dir":"/s","status":"spawning",)"
       R"("reason":"spawning"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(to_wire(c.runtime)), c.json);
}

// The plugin environment is an allow-list: the program's keys and tokens are not on it.
TEST(ChannelMonitorEnvironment, AllowListCarriesTheBasicsAndNoSecrets) {
  // The first eight entries should pass and the rest should not. NODE_OPTIONS is among the dropped
  // ones because it can make node preload a module.
  process::env::EnvMap env{{"PATH", "/bin"},
                           {"HOME", "/home/u"},
                           {"LC_ALL", "C.UTF-8"},
                           {"HTTPS_PROXY", "http://proxy:3128"},
                           {"no_proxy", "localhost"},
                           {"NODE_EXTRA_CA_CERTS", "/ca.pem"},
                           {"SSL_CERT_FILE", "/cert.pem"},
                           {"TERM", "xterm"},
                           {"QUILLBAY_API_TOKEN", "t"},
                           {"QUILLBAY_DATA_DIR", "/d"},
                           {"OPENAI_API_KEY", "k"},
                           {"ANTHROPIC_AUTH_TOKEN", "k"},
                           {"GITHUB_TOKEN", "k"},
                           {"AWS_SECRET_ACCESS_KEY", "k"},
                           {"NODE_OPTIONS", "--require /tmp/x.js"}};
  const auto kept = process::env::retain_allowed(env, plugin_env_allow_list());
  std::vector<std::string> names;
  for (const auto& [name, value] : kept) names.push_back(name);
  // Sorting makes the result independent of the map's order. Capitals sort before small letters,
  // so "no_proxy" comes last.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "HTTPS_PROXY", "LC_ALL", "NODE_EXTRA_CA_CERTS",
                                             "PATH", "SSL_CERT_FILE", "TERM", "no_proxy"}));
}

TEST_F(ChannelMonitorTest, MissingConfigurationLogsAndRegistersNothing) {
  log::CaptureSink logs;
  EXPECT_FALSE(run(register_launch_spec(monitor_, "demo", std::nullopt)));
  bool found = false;
  for (const auto& r : logs.records()) {
    // Target, level and text must all match within one record; the |= keeps a match found earlier.
    found |= r.target == "common::channels" && r.level == log::Level::Info &&
             r.message == "[demo] config=missing channels.demo \u2014 plugin disabled";
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(run(monitor_->list_instances()).empty());
}

}  // namespace
}  // namespace qb::channels::monitor
