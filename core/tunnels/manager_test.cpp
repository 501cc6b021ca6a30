// Test label: concurrent

#include "core/tunnels/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/rt/runtime.h"

namespace qb::tunnels {
namespace {

// A view rather than a string, so it goes straight to the setters; the tests wrap it in
// std::string where an expected value holds owned strings.
constexpr std::string_view kUrl = "https://quiet-fox.trycloudflare.com";

// Each test gets its own runtime, registry and owner task. The setters only post, while
// status_list and stop_tunnel wait for an answer from the same owner, so a call doubles as a
// barrier: once it returns, the earlier posts have taken effect. public_urls and its companions
// read the published value without asking the owner, so a test goes through list, notifications or
// stop before it relies on them.
class TunnelManagerTest : public ::testing::Test {
 protected:
  // The entries once every earlier post has been served.
  std::vector<TunnelState> list() {
    auto states = runtime_.block_on(manager_.status_list());
    // The streamed error() is evaluated only when the check fails, so it is not read from a result
    // that holds a value.
    EXPECT_TRUE(states.has_value()) << states.error();
    return states.value_or(std::vector<TunnelState>{});
  }

  // The notifications received since the last look, once every earlier post has been served.
  int notifications() {
    (void)list();
    // The barrier comes first, so no change is still on its way when the queue is drained; a
    // second call in a row gives 0. The count is exact only while no more than the channel's 32
    // messages are waiting.
    int n = 0;
    while (changes_.try_recv()) ++n;
    return n;
  }

  TunnelManager::Result<bool> stop(std::string provider) {
    return runtime_.block_on(manager_.stop_tunnel(std::move(provider)));
  }

  // An entry whose stop handle counts its calls.
  void running(std::string_view provider, std::atomic<int>& stops) {
    // The counter is held by reference and is atomic because the owner task runs the handle while
    // the test thread reads the count.
    manager_.register_tunnel(provider, [&stops] { ++stops; });
  }

  // Declared first, as the owner task below starts on its executor; members are destroyed in
  // reverse, so the manager handle goes before the runtime.
  rt::Runtime runtime_;
  // A registry of the fixture's own instead of the global default, so the tests share no child
  // processes.
  std::shared_ptr<process::ChildRegistry> registry_ = std::make_shared<process::ChildRegistry>();
  TunnelManager manager_ = TunnelManager::start(runtime_.executor(), registry_);
  // Subscribed before a test body runs, so the count includes the first registration.
  rt::BroadcastReceiver<std::monostate> changes_ = manager_.subscribe();
};

TEST_F(TunnelManagerTest, StoppingAnUnknownNameAnswersNoAndChangesNothing) {
  std::atomic<int> stops = 0;
  running("cloudflare", stops);
  manager_.set_public_url("cloudflare", kUrl);
  // One for the registration and one for the URL; reading them also resets the count for the check
  // after the stop.
  ASSERT_EQ(notifications(), 2);
  // The result is compared with a plain bool, which holds only if the call succeeded and answered
  // false; an error would fail the check too.
  EXPECT_EQ(stop("ngrok"), false);
  EXPECT_EQ(notifications(), 0);
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(manager_.public_urls(), std::vector<std::string>{std::string(kUrl)});
}

TEST_F(TunnelManagerTest, StopEndsTheTunnelAndItsUrlIsNoLongerPublic) {
  std::atomic<int> stops = 0;
  running("cloudflare", stops);
  manager_.set_child_id("cloudflare", 7);  // not (or no longer) held by the registry
  manager_.set_public_url("cloudflare", kUrl);
  manager_.register_tunnel("ngrok");
  manager_.set_public_url("ngrok", "https://a1b2.ngrok.app");
  (void)notifications();
  // The list can be read directly because notifications() has just waited for the owner. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  ASSERT_EQ(manager_.public_urls(),
            (std::vector<std::string>{std::string(kUrl), "https://a1b2.ngrok.app"}));

  EXPECT_EQ(stop("cloudflare"), true);
  EXPECT_EQ(stops, 1);
  // No barrier is needed here: the entry is removed and the list published before stop_tunnel
  // answers.
  EXPECT_EQ(manager_.public_urls(), std::vector<std::string>{"https://a1b2.ngrok.app"});
  EXPECT_EQ(list(), (std::vector<TunnelState>{{"ngrok", "https://a1b2.ngrok.app", Running{}}}));
  EXPECT_EQ(notifications(), 1);

  EXPECT_EQ(stop("cloudflare"), false);  // gone with its entry
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(stop("ngrok"), true);  // an entry without a stop handle or a child
  EXPECT_TRUE(manager_.public_urls().empty());
  EXPECT_TRUE(list().empty());
}

TEST_F(TunnelManagerTest, SettingTheUrlMarksTheTunnelRunningFromAnyStatus) {
  // `before` brings a freshly registered entry into the status the case starts from.
  struct Case {
    const char* name;
    std::function<void(const TunnelManager&)> before;
  };
  const Case cases[] = {
      {"running without a URL", [](const TunnelManager&) {}},
      {"failed", [](const TunnelManager& m) { m.set_failed("tailscale", "exit status 1"); }},
      {"awaiting approval",
       [](const TunnelManager& m) {
         m.set_awaiting_approval("tailscale", "https://login.tailscale.com/a/1");
       }},
      {"running with an earlier URL",
       [](const TunnelManager& m) { m.set_public_url("tailscale", "https://old.ts.net"); }},
  };
  for (const auto& c : cases) {
    // Each round registers anew and ends with a stop, so no status or URL carries over into the
    // next case.
    manager_.register_tunnel("tailscale");
    c.before(manager_);
    (void)notifications();
    manager_.set_public_url("tailscale", "https://host.tail1.ts.net");
    EXPECT_EQ(list(),
              (std::vector<TunnelState>{{"tailscale", "https://host.tail1.ts.net", Running{}}}))
        << c.name;
    // The changes made by the registration and by `before` were drained above, so the 1 is the URL
    // change alone, even where the entry was Running already.
    EXPECT_EQ(notifications(), 1) << c.name;
    EXPECT_EQ(manager_.public_urls(), std::vector<std::string>{"https://host.tail1.ts.net"});
    ASSERT_EQ(stop("tailscale"), true);
  }
}

TEST_F(TunnelManagerTest, ChangesOfANameWithoutAnEntryOnlyNotify) {
  manager_.set_public_url("ngrok", kUrl);
  manager_.set_failed("ngrok", "boom");
  manager_.set_awaiting_approval("ngrok", kUrl);
  manager_.set_child_id("ngrok", 3);  // does not notify
  // Four posts but three notifications, since set_child_id stays silent.
  EXPECT_EQ(notifications(), 3);
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(manager_.public_urls().empty());
}

// Awaiting approval and Failed replace the status only, so the URL survives both; a new
// registration is what clears it here. Compare set_ended, which drops the URL.
TEST_F(TunnelManagerTest, StatusesKeepTheUrlAndARegistrationStartsAfresh) {
  std::atomic<int> stops = 0;
  running("tailscale", stops);
  manager_.set_public_url("tailscale", kUrl);
  manager_.set_awaiting_approval("tailscale", "https://login.tailscale.com/a/1");
  EXPECT_EQ(list(),
            (std::vector<TunnelState>{{"tailscale", std::string(kUrl),
                                       AwaitingApproval{"https://login.tailscale.com/a/1"}}}));
  manager_.set_failed("tailscale", "exit status 1");
  EXPECT_EQ(list(),
            (std::vector<TunnelState>{{"tailscale", std::string(kUrl), Failed{"exit status 1"}}}));

  // The replaced entry is dropped, not stopped, and its URL is no longer public.
  manager_.register_tunnel("tailscale");
  // Neither the Failed status nor the old URL is inherited by the new entry.
  EXPECT_EQ(list(), (std::vector<TunnelState>{{"tailscale", std::nullopt, Running{}}}));
  EXPECT_TRUE(manager_.public_urls().empty());
  EXPECT_EQ(stops, 0);
}

TEST_F(TunnelManagerTest, AnEndedTunnelKeepsItsStatusButLosesItsPublicUrl) {
  std::atomic<int> stops = 0;
  running("cloudflare", stops);
  manager_.register_tunnel("ngrok");
  manager_.set_public_url("cloudflare", kUrl);
  manager_.set_public_url("ngrok", "https://a1b2.ngrok.app");
  (void)notifications();
  ASSERT_TRUE(manager_.has_public_url());
  // "cloudflare" sorts before "ngrok", so its URL comes first while both are public.
  ASSERT_EQ(manager_.first_public_url(), std::string(kUrl));

  manager_.set_ended("cloudflare", Failed{"cloudflared exited with status 1"});
  EXPECT_EQ(notifications(), 1);
  EXPECT_EQ(list(), (std::vector<TunnelState>{
                        {"cloudflare", std::nullopt, Failed{"cloudflared exited with status 1"}},
                        {"ngrok", "https://a1b2.ngrok.app", Running{}}}));
  // With the first entry's URL dropped, the next name in order supplies the answer, although the
  // ended entry is still listed.
  EXPECT_EQ(manager_.first_public_url(), "https://a1b2.ngrok.app");
  EXPECT_EQ(stops, 0);  // it ended by itself: nothing to stop

  manager_.set_ended("ngrok", Stopped{"exited with status 0"});
  (void)notifications();
  // These reads skip the owner, so the drain above is what guarantees that the second set_ended
  // has been served.
  EXPECT_FALSE(manager_.has_public_url());
  EXPECT_EQ(manager_.first_public_url(), std::nullopt);
}

TEST_F(TunnelManagerTest, ClearRemovesEveryEntryWithOneNotificationAndStopsNothing) {
  std::atomic<int> stops = 0;
  running("cloudflare", stops);
  running("ngrok", stops);
  manager_.set_public_url("ngrok", "https://a1b2.ngrok.app");
  (void)notifications();
  manager_.clear();
  // Two entries go with a single message; the count also waits for clear() to be served before the
  // reads below.
  EXPECT_EQ(notifications(), 1);
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(manager_.public_urls().empty());
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(stop("cloudflare"), false);
}

TEST_F(TunnelManagerTest, OutwardRecordsCountUptimeFromRegistration) {
  manager_.register_tunnel("localtunnel");
  auto records = runtime_.block_on(manager_.runtime_list());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].provider, "localtunnel");
  EXPECT_EQ((*records)[0].url, std::nullopt);
  EXPECT_EQ((*records)[0].status, TunnelStatus{Running{}});
  // Not exactly 0, because the clock may pass into the next whole second between the registration
  // and the listing.
  EXPECT_LE((*records)[0].uptime_secs, 1u);
}

// Comparing the compact text rather than parsed values also pins the key order and the explicit
// null for a tunnel without a URL.
TEST(TunnelRecords, JsonFormsFollowTheWireShape) {
  struct Case {
    TunnelRuntime runtime;
    const char* json;
  };
  const Case cases[] = {
      {{"localtunnel", std::nullopt, Running{}, 3},
       R"({"provider":"localtunnel","url":null,"status":{"state":"running"},"uptime_secs":3})"},
      {{"tailscale", std::nullopt, AwaitingApproval{"https://login.tailscale.com/a/1"}, 0},
       R"({"provider":"tailscale","url":null,"status":{"state":"awaiting_approval",)"
       R"("url":"https://login.tailscale.com/a/1"},"uptime_secs":0})"},
      {{"ngrok", "https://a.ngrok.app", Stopped{"killed"}, 9},
       R"({"provider":"ngrok","url":"https://a.ngrok.app","status":{"state":"stopped",)"
       R"("reason":"killed"},"uptime_secs":9})"},
      {{"cloudflare", std::nullopt, Failed{"no token"}, 1},
       R"({"provider":"cloudflare","url":null,"status":{"state":"failed","error":"no token"},)"
       R"("uptime_secs":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(runtime_json(c.runtime)), c.json);
}

// The seconds are unsigned, so a plain 40 - 100 would wrap to a huge number; an earlier `now` has
// to give 0 instead.
TEST(TunnelRecords, UptimeNeverGoesNegative) {
  EXPECT_EQ(uptime_secs(100, 103), 3u);
  EXPECT_EQ(uptime_secs(100, 100), 0u);
  EXPECT_EQ(uptime_secs(100, 40), 0u);  // the clock was set back
}

// The main thread keeps switching the published list between empty and one URL while a second
// thread reads it without a call to the owner. The reader may see either list, but no mixture.
TEST_F(TunnelManagerTest, ReadersOnOtherThreadsSeeEachPublishedUrlListWhole) {
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done) {
      // Read once into a copy, so both halves of the check judge the same list; two separate reads
      // could fall on either side of a change.
      const auto urls = manager_.public_urls();
      EXPECT_TRUE(urls.empty() || urls == std::vector<std::string>{std::string(kUrl)});
    }
  });
  // Each round sends three notifications, 600 in all and far beyond the channel's capacity; nobody
  // counts them here, and the owner must not be held up by the unread receiver.
  for (int i = 0; i < 200; ++i) {
    manager_.register_tunnel("cloudflare");
    manager_.set_public_url("cloudflare", kUrl);
    ASSERT_EQ(stop("cloudflare"), true);
  }
  // Must come before join(), as the reader loops until it sees the flag.
  done = true;
  reader.join();
}

TEST_F(TunnelManagerTest, CallsFailWithTheOwnersTextOnceItIsGone) {
  // The restart gives the calls below a runtime to run on again but does not bring the owner back,
  // so they must answer with an error instead of waiting forever.
  runtime_.stop();  // aborts the owner task
  runtime_.start();
  EXPECT_EQ(stop("cloudflare"),
            std::unexpected(std::string("tunnel manager must outlive its handle")));
  EXPECT_EQ(runtime_.block_on(manager_.status_list()).error(),
            "tunnel manager must outlive its handle");
  manager_.set_public_url("cloudflare", kUrl);  // dropped without a word
  // Reading the published value needs no owner, so it still works; it is empty because no URL was
  // published before the stop.
  EXPECT_TRUE(manager_.public_urls().empty());
}

}  // namespace
}  // namespace qb::tunnels
