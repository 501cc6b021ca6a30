#include "server/api/channels.h"

#include <gtest/gtest.h>

#include "core/channels/monitor/monitor_test_support.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"

namespace qb::server::api {
namespace {

using channels::monitor::ChannelMonitor;

TEST(ChannelsApi, EmptyListAndFailedStartsAnswer404WithTheText) {
  testing::TempDir data{"channels-api"};
  testing::ScopedEnv data_env{"QUILLBAY_DATA_DIR", data.path().string()};
  rt::Runtime runtime;
  const ChannelMonitor monitor =
      channels::monitor::start_test_channels(runtime.executor()).channels.monitor;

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
