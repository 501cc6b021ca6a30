#include "server/api/channels.h"

#include <gtest/gtest.h>

#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "core/workspace/manager/manager.h"

namespace qb::server::api {
namespace {

using channels::monitor::ChannelMonitor;

TEST(ChannelsApi, EmptyListAndFailedStartsAnswer404WithTheText) {
  testing::TempDir data{"channels-api"};
  testing::ScopedEnv data_env{"QUILLBAY_DATA_DIR", data.path().string()};
  rt::Runtime runtime;
  process::supervisor::SupervisorOptions sup_options;
  sup_options.run_tick_task = false;
  channels::monitor::MonitorOptions options;
  options.supervisor = process::supervisor::ProcessSupervisor::create(
      runtime.executor(), std::make_shared<process::ChildRegistry>(), sup_options);
  auto [events, events_rx] = rt::unbounded_channel<channels::IngressEvent>();
  auto host = channels::PluginHost::start(runtime.executor(), events);
  auto ingress = channels::prompt::ingress::start(
      runtime.executor(), workspace::manager::WorkspaceManager::create(runtime.executor()), host);
  auto [changes, changes_rx] = rt::broadcast_channel<std::monostate>(64);
  const ChannelMonitor monitor = channels::monitor::spawn(runtime.executor(), ingress, events, host,
                                                          changes, std::move(options));

  struct Case {
    ChannelMonitor monitor;
    std::string segment;
    std::string text;
  };
  const Case cases[] = {
      {monitor, "nope", "unknown channel instance: nope"},
      {monitor, "", "unknown channel instance: "},
      {nullptr, "demo", "channel monitor stopped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime.block_on(channels_list_body(c.monitor)), "[]");
    auto started = runtime.block_on(start_channel(c.monitor, c.segment));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), (ApiError{404, c.text}));
  }
  runtime.stop();
}

}  // namespace
}  // namespace qb::server::api
