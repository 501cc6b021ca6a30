/*
 * Checks the channel endpoints at two levels. The sync logic runs against FakeMonitor, an
 * in-memory double whose callbacks edit a vector and keep a log, so a case can inject failures and
 * compare both the JSON report and the ids left over. The start, stop, restart and list calls run
 * against a monitor from start_test_channels and against a null one, which stands for a monitor
 * that is gone. Each coroutine is driven to its end by block_on, so the tests read as
 * straight-line code.
 */
#include "server/api/channels.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/channels/monitor/monitor_test_support.h"
#include "core/json/record.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"

namespace qb::server::api::channels {
namespace {

namespace asio = boost::asio;

// A monitor stand-in: the registered ids, the ids whose commands fail, and the commands seen.
struct FakeMonitor {
  // Changed by the callbacks during a sync; its final content is what a case compares with
  // registered_after.
  std::vector<std::string> registered{};
  std::set<std::string> failing_unregister{};
  std::set<std::string> failing_register{};
  // Records attempts, not successes: the callbacks write here before they look at the failing
  // sets.
  std::vector<std::string> log{};

  // The callbacks capture this, so the fake must stay at the same address for as long as the
  // returned ops are in use.
  ChannelSyncOps ops() {
    return ChannelSyncOps{
        .registered_ids = [this]() -> asio::awaitable<std::vector<std::string>> {
          // Returns a copy, so a caller can walk the ids while unregister erases from the same
          // vector.
          co_return registered;
        },
        .unregister = [this](std::string id) -> asio::awaitable<std::expected<void, std::string>> {
          log.push_back("unregister " + id);
          // A failing id leaves before the erase and therefore stays registered, as a real channel
          // that could not be stopped would.
          if (failing_unregister.contains(id))
            co_return std::unexpected("unknown channel instance: " + id);
          std::erase(registered, id);
          co_return std::expected<void, std::string>{};
        },
        .register_plugin = [this](std::string id) -> asio::awaitable<bool> {
          log.push_back("register " + id);
          if (failing_register.contains(id)) co_return false;
          registered.push_back(id);
          co_return true;
        },
    };
  }
};

// The expected strings show the format: the first five lists are printed even when empty, while
// "failed" appears only when it has entries.
std::string report_json(const ChannelsSyncResponse& report) {
  return json::write_record_compact(report);
}

TEST(ChannelsApi, EmptyListAndFailedStartsAnswer404WithTheText) {
  // The directory and the variable are declared before the runtime, so they outlive it and the
  // monitor running on it.
  testing::TempDir data{"channels-api"};
  testing::ScopedEnv data_env{"QUILLBAY_DATA_DIR", data.path().string()};
  rt::Runtime runtime;
  const ChannelMonitor monitor =
      ::qb::channels::monitor::start_test_channels(runtime.executor()).channels.monitor;

  struct Case {
    ChannelMonitor monitor;
    std::string segment;
    std::string text;
  };
  // An empty segment is passed on as an ordinary id, which is why its message ends right after the
  // colon and space.
  const Case cases[] = {
      {monitor, "nope", "unknown channel instance: nope"},
      {monitor, "", "unknown channel instance: "},
      {nullptr, "demo", "channel monitor stopped"},
  };
  for (const auto& c : cases) {
    // Listing answers "[]" in all three cases, even for the null monitor where starting fails.
    EXPECT_EQ(runtime.block_on(channels_list_body(c.monitor)), "[]");
    auto started = runtime.block_on(start_instance(c.monitor, c.segment));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), (ApiError{404, c.text}));
  }
  runtime.stop();
}

TEST(ChannelSync, ReportsEveryOutcomeSortedAndNeverDropsAFailure) {
  struct Case {
    const char* what;
    std::vector<std::string> configured;
    std::set<std::string> installed;
    FakeMonitor monitor;
    std::string report;
    std::vector<std::string> registered_after;
  };
  // In the second case "slack" runs and is configured, so it is restarted; "old" is no longer
  // configured, so it is stopped; "unused" is installed but not configured and appears nowhere. In
  // the third, "gone" is listed as both stopped and missing, because it was running when its
  // plugin was found absent.
  Case cases[] = {
      {"nothing at all",
       {},
       {},
       {},
       R"({"registered":[],"restarted":[],"started":[],"stopped":[],"missing":[]})",
       {}},
      {"new, running and removed channels",
       {"telegram", "discord", "slack"},
       {"discord", "slack", "telegram", "unused"},
       {.registered = {"old", "slack"}},
       R"({"registered":["discord","telegram"],"restarted":["slack"],"started":[],"stopped":["old"],"missing":[]})",
       {"discord", "slack", "telegram"}},
      {"configured but not installed, running or not",
       {"gone", "never"},
       {},
       {.registered = {"gone"}},
       R"({"registered":[],"restarted":[],"started":[],"stopped":["gone"],"missing":["gone","never"]})",
       {}},
      {"a restart whose registration fails is reported and leaves the channel stopped",
       {"slack", "telegram"},
       {"slack", "telegram"},
       {.registered = {"slack", "telegram"}, .failing_register = {"telegram"}},
       R"({"registered":[],"restarted":["slack"],"started":[],"stopped":[],"missing":[],"failed":["telegram"]})",
       {"slack"}},
      {"failed stops and registrations",
       {"new", "running"},
       {"new", "running"},
       {.registered = {"running", "stale"},
        .failing_unregister = {"running", "stale"},
        .failing_register = {"new"}},
       R"({"registered":[],"restarted":[],"started":[],"stopped":[],"missing":[],"failed":["new","running","stale"]})",
       {"running", "stale"}},
  };
  rt::Runtime runtime;
  // Iterates by reference so that the fakes inside the array keep their logs for the check after
  // the loop.
  for (auto& c : cases) {
    const auto report =
        runtime.block_on(sync_channel_instances(c.configured, c.installed, c.monitor.ops()));
    EXPECT_EQ(report_json(report), c.report) << c.what;
    // Sorted in a copy, because a restarted id is erased and appended again, which makes the raw
    // order depend on the order of the commands.
    auto after = c.monitor.registered;
    std::ranges::sort(after);
    EXPECT_EQ(after, c.registered_after) << c.what;
  }
  // A failed unregistration of a running channel skips its registration.
  EXPECT_EQ(cases[4].monitor.log,
            (std::vector<std::string>{"unregister stale", "register new", "unregister running"}));
  runtime.stop();
}

TEST(ChannelSync, StopAndRestartAnswerTheMonitorsText) {
  testing::TempDir data{"channel-endpoints"};
  testing::ScopedEnv env{"QUILLBAY_DATA_DIR", data.path().string()};
  rt::Runtime runtime;
  const auto monitor =
      ::qb::channels::monitor::start_test_channels(runtime.executor()).channels.monitor;
  // The cast gives both list elements the same pointer type; the null entry is turned into a null
  // monitor below.
  for (const auto* m : {&monitor, static_cast<const ChannelMonitor*>(nullptr)}) {
    const ChannelMonitor used = m ? *m : nullptr;
    const std::string text =
        used ? "unknown channel instance: telegram" : "channel monitor stopped";
    // The braced list is evaluated left to right, so the stop finishes before the restart begins.
    // Neither registers "telegram", so both report the same text.
    for (auto result : {runtime.block_on(stop_instance(used, "telegram")),
                        runtime.block_on(restart_instance(used, "telegram"))}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), (ApiError{404, text}));
    }
  }
  // With no settings, no plugins and no monitor the sync still answers, with empty lists.
  const auto report = runtime.block_on(sync_monitor(nullptr));
  ASSERT_TRUE(report);
  EXPECT_EQ(report_json(*report),
            R"({"registered":[],"restarted":[],"started":[],"stopped":[],"missing":[]})");
  runtime.stop();
}

}  // namespace
}  // namespace qb::server::api::channels
