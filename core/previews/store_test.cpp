/*
 * Tests the registry and its slug and time helpers on clocks that move only when a test moves
 * them, so expiry and refill can be checked to the exact second. A fixture replaces the four
 * hooks: the kill and persist hooks only note their ports, so no process is stopped and no file is
 * written. Tests register previews, then compare the returned values and the noted ports with what
 * is stored. One test makes the random source fail to show that nothing is kept.
 */
#include "core/previews/store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/platform/files.h"
#include "core/util/sha256.h"

namespace qb::previews {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A registry on a hand-driven clock that records the ports it was asked to kill and persist.
struct Fixture {
  Instant now = Instant{} + std::chrono::hours(1);
  WallTime wall = WallTime{} + seconds(1'700'000'000);
  std::vector<std::uint16_t> killed;
  std::vector<std::vector<std::uint16_t>> persisted;
  // The hooks capture this and use the members above, so those are declared first and are alive
  // for as long as the registry. The registry cannot be copied, so the fixture cannot either and
  // the captured pointer stays right.
  PreviewRegistry registry{RegistryHooks{
      .now = [this] { return now; },
      .wall_now = [this] { return wall; },
      .kill_port = [this](std::uint16_t port) { killed.push_back(port); },
      .persist_ports =
          [this](const std::vector<std::uint16_t>& ports) { persisted.push_back(ports); }}};

  PreviewRegistration server(std::uint16_t port, std::string workspace, std::string title = "App") {
    // Workspace "/ws/one" and port 3000 give the id "/ws/one/:port:3000", so the same port in
    // another workspace is another id.
    auto id = std::filesystem::path(workspace) / (":port:" + std::to_string(port));
    auto r = registry.register_preview(id, workspace, std::move(title), ServerTarget{port});
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  PreviewRegistration file(std::string path, std::string workspace = "/ws") {
    auto r = registry.register_preview(path, workspace, "Doc", FileTarget{});
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  // A copy of the share at this moment; the slug must be registered, since neither optional is
  // tested.
  PreviewShare share(const std::string& slug) { return *registry.record(slug)->share; }
};

TEST(PreviewSlug, FollowsTheIdText) {
  const auto hash = [](std::string_view text) { return util::sha256_hex(text).substr(0, 16); };
  struct Case {
    std::string id;
    std::string name;
  };
  // "--A--b--" loses its leading dashes at once and the last one in the final trim, leaving "a-b".
  // Ids with no letter or digit fall back to "preview", and the hash still tells them apart.
  const Case cases[] = {
      {"/srv/My App/:port:80", "srv-my-app-port-80"},
      {"///:::", "preview"},
      {"", "preview"},
      {"/tmp/café/x", "tmp-caf-x"},
      {"--A--b--", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_slug(c.id), c.name + "-" + hash(c.id)) << c.id;
  // Bytes that are not UTF-8 are hashed as their replacement character.
  EXPECT_EQ(preview_slug(std::string("/a\xff")), "a-" + hash("/a\xEF\xBF\xBD"));
}

TEST(PreviewRegistry, SecondRegistrationInsideTheShareKeepsTheShare) {
  Fixture f;
  const auto first = f.server(3000, "/ws/one", "Old");
  f.now += seconds(30);
  const auto second = f.server(3000, "/ws/one", "New");
  EXPECT_EQ(second.slug, first.slug);
  EXPECT_EQ(second.share_id, first.share_id);
  EXPECT_EQ(second.share_code, first.share_code);
  EXPECT_EQ(second.expires_at, first.expires_at);  // not extended
  // The clock is 30 s past the first registration, so 570 s are left and adding the 30 s gives the
  // full 600.
  EXPECT_EQ(first.expires_at - f.now + seconds(30), kShareLifetime);
  EXPECT_EQ(f.registry.get_preview(first.slug)->title, "New");
  ASSERT_EQ(f.registry.list_previews().size(), 1u);
  EXPECT_EQ(f.persisted.back(), std::vector<std::uint16_t>{3000});

  EXPECT_EQ(first.share_code.size(), 6u);
  EXPECT_TRUE(std::ranges::all_of(first.share_code, [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_EQ(first.share_id.size(), 32u);
  EXPECT_EQ(f.share(first.slug).cookie.size(), 64u);
}

TEST(PreviewRegistry, RegistrationAfterExpiryRenewsTheWholeShare) {
  Fixture f;
  const auto first = f.server(3000, "/ws/one");
  const auto created = f.registry.get_preview(first.slug)->created_at;
  const auto old_cookie = f.share(first.slug).cookie;
  // Spend tokens so that the renewal visibly refills them.
  for (int i = 0; i < 4; ++i) f.registry.verify_access_code(first.share_id, "bad");
  f.now += kShareLifetime;  // expiry is not later than now: expired
  const auto second = f.server(3000, "/ws/one");
  EXPECT_EQ(second.slug, first.slug);
  EXPECT_NE(second.share_id, first.share_id);
  // This cannot fail by chance: an equal code is drawn again.
  EXPECT_NE(second.share_code, first.share_code);
  EXPECT_EQ(second.expires_at, f.now + kShareLifetime);
  const auto share = f.share(second.slug);
  EXPECT_NE(share.cookie, old_cookie);
  // The four wrong codes left 6 tokens, so 10 can come only from the new share.
  EXPECT_EQ(share.tokens, kMaxTokens);
  EXPECT_EQ(f.registry.get_preview(second.slug)->created_at, created);
}

TEST(PreviewRegistry, OnePortInTwoWorkspacesIsTwoPreviewsAndKeepsItsServer) {
  Fixture f;
  const auto a = f.server(5173, "/ws/a");
  const auto b = f.server(5173, "/ws/b");
  const auto doc = f.file("/ws/a/README.md");
  EXPECT_NE(a.slug, b.slug);
  EXPECT_EQ(f.registry.list_previews().size(), 3u);

  // The file: nothing stopped, the record rewritten with the server ports.
  EXPECT_TRUE(f.registry.remove_preview(doc.slug));
  EXPECT_TRUE(f.killed.empty());
  // The registry passes on both entries; repeats are dropped later, when the default hook encodes
  // them.
  EXPECT_EQ(f.persisted.back(), (std::vector<std::uint16_t>{5173, 5173}));
  // The other workspace still shows port 5173: its server stays.
  EXPECT_TRUE(f.registry.remove_preview(a.slug));
  EXPECT_TRUE(f.killed.empty());
  EXPECT_TRUE(f.registry.remove_preview(b.slug));
  EXPECT_EQ(f.killed, std::vector<std::uint16_t>{5173});
  EXPECT_TRUE(f.persisted.back().empty());

  const auto writes = f.persisted.size();
  EXPECT_FALSE(f.registry.remove_preview(a.slug));
  EXPECT_EQ(f.persisted.size(), writes);  // an unknown slug writes nothing
}

TEST(PreviewRegistry, WrongCodesAreThrottledAndRefillEverySixSeconds) {
  Fixture f;
  const auto reg = f.server(3000, "/ws");
  // The code is random and might itself be "000000", so the wrong guess is picked to differ from
  // it.
  const auto wrong = reg.share_code == "000000" ? std::string("000001") : std::string("000000");
  // The clock stands still, so ten guesses take the tokens from 10 to 0 with no refill between
  // them.
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(
        std::holds_alternative<AccessInvalid>(f.registry.verify_access_code(reg.share_id, wrong)));
  f.now += milliseconds(2500);
  // With no tokens the right code is turned away like the wrong one.
  for (const auto& code : {wrong, reg.share_code}) {
    const auto check = f.registry.verify_access_code(reg.share_id, code);
    ASSERT_TRUE(std::holds_alternative<AccessThrottled>(check));
    EXPECT_EQ(std::get<AccessThrottled>(check).wait_seconds, 3u);  // 3.5 s, fraction dropped
  }
  f.now += milliseconds(3500);  // six seconds after the refill instant: one token
  EXPECT_TRUE(
      std::holds_alternative<AccessInvalid>(f.registry.verify_access_code(reg.share_id, wrong)));
  // The one new token went to the wrong guess and refill_at now equals the clock, so a whole
  // interval is left.
  const auto again = f.registry.verify_access_code(reg.share_id, reg.share_code);
  ASSERT_TRUE(std::holds_alternative<AccessThrottled>(again));
  EXPECT_EQ(std::get<AccessThrottled>(again).wait_seconds, 6u);
  // A partial interval carries over: 8 s later one token came and 2 s count towards the next.
  f.now += seconds(8);
  // Tokens are added during a check, not as time passes, so the stored count is still 0 here.
  EXPECT_EQ(f.share(reg.slug).tokens, 0);
  EXPECT_TRUE(std::holds_alternative<AccessGranted>(
      f.registry.verify_access_code(reg.share_id, reg.share_code)));
  EXPECT_EQ(f.share(reg.slug).tokens, 1);
  EXPECT_EQ(f.share(reg.slug).refill_at, f.now - seconds(2));
  // A long pause refills to ten, not more.
  f.now = f.share(reg.slug).expires_at - seconds(1);
  // The share is 599 s old and was last refilled at 12 s. 587 s hold 97 whole intervals, so 1 + 97
  // is cut to 10.
  f.registry.verify_access_code(reg.share_id, reg.share_code);
  EXPECT_EQ(f.share(reg.slug).tokens, kMaxTokens);
}

TEST(PreviewRegistry, RightCodeSpendsNoTokenAndGrantsTheCookie) {
  Fixture f;
  const auto reg = f.server(3000, "/ws");
  // Five digits can never equal a six-digit code, so these three guesses are sure to be wrong and
  // leave 7 tokens.
  for (int i = 0; i < 3; ++i) f.registry.verify_access_code(reg.share_id, "12345");
  const auto check = f.registry.verify_access_code(reg.share_id, reg.share_code);
  ASSERT_TRUE(std::holds_alternative<AccessGranted>(check));
  const auto& granted = std::get<AccessGranted>(check);
  EXPECT_EQ(f.share(reg.slug).tokens, 7);
  EXPECT_EQ(granted.cookie, f.share(reg.slug).cookie);
  EXPECT_EQ(granted.entry.expires_at, reg.expires_at);
  EXPECT_TRUE(std::holds_alternative<AccessNotFound>(
      f.registry.verify_access_code("nope", reg.share_code)));

  // The cookie opens the share; another cookie of the same length does not, and costs nothing.
  EXPECT_EQ(f.registry.check_share_cookie(reg.share_id, granted.cookie)->expires_at,
            reg.expires_at);
  std::string other = granted.cookie;
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_FALSE(f.registry.check_share_cookie(reg.share_id, other));
  EXPECT_FALSE(f.registry.check_share_cookie(reg.share_id, ""));
  EXPECT_EQ(f.share(reg.slug).tokens, 7);
}

TEST(PreviewRegistry, ExpiredShareOpensNothingButThePreviewStays) {
  Fixture f;
  const auto reg = f.server(3000, "/ws");
  const auto cookie = f.share(reg.slug).cookie;
  EXPECT_TRUE(f.registry.find_by_share_id(reg.share_id));
  // Exactly the expiry instant, the first at which the share no longer counts as live.
  f.now = reg.expires_at;
  EXPECT_FALSE(f.registry.find_by_share_id(reg.share_id));
  EXPECT_TRUE(std::holds_alternative<AccessNotFound>(
      f.registry.verify_access_code(reg.share_id, reg.share_code)));
  EXPECT_FALSE(f.registry.check_share_cookie(reg.share_id, cookie));
  const auto entry = f.registry.get_preview(reg.slug);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->expires_at);
  const auto list = f.registry.list_previews();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].share_id || list[0].share_code || list[0].share_expires_at_ms);
}

TEST(PreviewRegistry, ListingTurnsInstantsIntoWallClockMilliseconds) {
  Fixture f;
  const auto reg = f.server(8080, "/ws/site", "Site");
  f.file("/ws/site/notes.md", "/ws/site");
  // Only the steady clock moves, so creation now lies 10 s before the fixed wall time and 590 s of
  // the 600 remain.
  f.now += seconds(10);
  const std::uint64_t wall_ms_now = 1'700'000'000'000;
  auto list = f.registry.list_previews();
  ASSERT_EQ(list.size(), 2u);
  // The map orders by id, so the list is sorted by kind to put "file" before "server" and fix the
  // two positions.
  std::ranges::sort(list, {}, &PreviewSummary::kind);
  const auto& file = list[0];
  const auto& server = list[1];
  EXPECT_EQ(server.slug, reg.slug);
  EXPECT_EQ(server.kind, "server");
  EXPECT_EQ(server.port, 8080);
  EXPECT_EQ(server.id, std::filesystem::path("/ws/site/:port:8080"));
  EXPECT_EQ(server.share_code, reg.share_code);
  EXPECT_EQ(server.created_at_ms, wall_ms_now - 10'000);
  EXPECT_EQ(server.share_expires_at_ms, wall_ms_now + 590'000);
  EXPECT_EQ(file.kind, "file");
  EXPECT_FALSE(file.port);

  // Never below the epoch.
  EXPECT_EQ(wall_ms(f.now - std::chrono::hours(1), f.now, WallTime{} + seconds(5)), 0u);
}

TEST(PreviewRegistry, FailingRandomSourceRegistersNothing) {
  Fixture f;
  {
    platform::testing::FailingRandomBytes failing;
    const auto r = f.registry.register_preview("/ws/:port:1", "/ws", "x", ServerTarget{1});
    ASSERT_FALSE(r);
    // Only the prefix is compared, because the rest is the system's own text.
    EXPECT_TRUE(r.error().starts_with("failed to generate random bytes: ")) << r.error();
  }
  // The draw fails before the record is inserted and before the persist hook is reached, so both
  // stay empty.
  EXPECT_TRUE(f.registry.list_previews().empty());
  EXPECT_TRUE(f.persisted.empty());
}

}  // namespace
}  // namespace qb::previews
