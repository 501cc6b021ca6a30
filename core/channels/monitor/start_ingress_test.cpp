#include "core/channels/monitor/start_ingress.h"

#include <gtest/gtest.h>

#include "core/channels/monitor/monitor_test_support.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"

namespace qb::channels::monitor {
namespace {

// The pieces are wired to each other: the plugin host carries the sending end of the queue the
// ingress loop reads, and the monitor is the host's heartbeat sink, held weakly.
TEST(ChannelStartup, PluginHostCarriesTheIngressQueueAndTheMonitorAsSink) {
  testing::TempDir data{"startup"};
  testing::ScopedEnv data_env{"QUILLBAY_DATA_DIR", data.path().string()};
  rt::Runtime runtime;
  auto channels = start_test_channels(runtime.executor()).channels;

  ASSERT_TRUE(channels.plugin_host.ingress_events().has_value());
  ASSERT_TRUE(channels.plugin_host.ingress_events()
                  ->send(IngressEvent{IngressEvent::PluginLog{"info", "hello"}})
                  .has_value());
  auto event = channels.ingress_events.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<IngressEvent::PluginLog>(event->kind).message, "hello");

  // A sink is stored already; the host holds it weakly, so the monitor's handle is the only
  // owner.
  EXPECT_FALSE(channels.plugin_host.set_heartbeat_sink(std::weak_ptr<HeartbeatSink>()));
  EXPECT_EQ(channels.monitor.use_count(), 1);
  runtime.block_on(stop_channels(channels));
  EXPECT_TRUE(runtime.block_on(channels.monitor->list_instances()).empty());
  runtime.stop();
}

}  // namespace
}  // namespace qb::channels::monitor
