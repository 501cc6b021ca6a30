// The daemon's start runs a plugin for each kind of the settings' "channels" object, in document
// order, passing over kinds without an installed plugin; its stop ends the plugin processes.

#include <gtest/gtest.h>

#include "core/channels/monitor/monitor_test_support.h"
#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"
#include "server/daemon/daemon.h"
#include "server/daemon/daemon_test_support.h"

namespace qb::server::daemon {
namespace {

// Lays out a temporary data folder with one plugin and settings naming three kinds, then starts
// the daemon on it inside the test's own runtime. The outcome is read from two sides: the
// monitor's instance list shows what runs, and the captured log shows what was passed over. The
// same monitor is asked again after the shutdown, while the runtime can still drive the call.
TEST(DaemonChannels, StartsTheInstalledPluginsOfTheConfiguredKindsInOrder) {
  qb::testing::TempDir data{"daemon-channels"};
  qb::testing::ScopedEnv data_env{"QUILLBAY_DATA_DIR", data.path().string()};
  const auto plugin = data.path() / "plugins" / "beta";
  qb::testing::write_file(plugin / "plugin.json",
                          R"({"id":"beta","name":"Beta","version":"0.1.0","kind":"channel",)"
                          R"("entry":"dist/main.js"})");
  // The repeating timer keeps the script's event loop busy; an empty script would exit at once and
  // leave no lasting process to list.
  qb::testing::write_file(plugin / "dist" / "main.js", "setInterval(() => {}, 1000);\n");
  qb::testing::write_file(data.path() / "settings.json",
                          R"({"channels":{"alpha":{},"beta":{"allow_from":["*"]},"gamma":{}}})");

  // Stands before the start, since the warnings checked below are logged while the daemon starts.
  log::CaptureSink sink;
  rt::Runtime runtime;
  auto registry = std::make_shared<process::ChildRegistry>();
  auto test_channels = channels::monitor::start_test_channels(runtime.executor());
  StartOptions options;
  options.registry = registry;
  options.orphan_sweep = false;
  options.monitor.supervisor = test_channels.supervisor;
  auto tunnels =
      std::make_shared<tunnels::TunnelManager>(tunnels::TunnelManager::start(runtime.executor()));
  auto context = DaemonContext::create(std::make_shared<testing::RecordingListener>(), tunnels);
  ASSERT_TRUE(context.has_value());

  auto running = runtime.block_on(start_server(data.path() / "ui", *context, options));
  ASSERT_TRUE(running.has_value()) << running.error();
  // Held in a local so that the list can be asked for again after the shutdown.
  const auto monitor = running->channels()->monitor;
  EXPECT_EQ(runtime.block_on(monitor->list_instances()), std::vector<std::string>{"beta"});

  // One warning per kind without a plugin, in the order of the document.
  std::vector<std::string> skipped;
  for (const auto& record : sink.records()) {
    if (record.message != "no plugin found, skipping") continue;
    EXPECT_EQ(record.level, log::Level::Warn);
    for (const auto& field : record.fields) {
      if (field.key == "channel") skipped.push_back(field.value);
    }
  }
  // Comparing whole vectors also fails on a swapped order or a kind warned about twice.
  EXPECT_EQ(skipped, (std::vector<std::string>{"alpha", "gamma"}));

  runtime.block_on(running->shutdown());
  EXPECT_TRUE(runtime.block_on(monitor->list_instances()).empty());
  runtime.stop();
}

}  // namespace
}  // namespace qb::server::daemon
