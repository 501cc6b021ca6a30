#include "core/auth/pair/pairing.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace qb::auth::pair {
namespace {

using namespace std::chrono_literals;

// A store on a clock the test moves, drawing the given numbers in turn.
struct Fixture {
  Clock::time_point now = Clock::time_point{} + 1000s;
  std::vector<std::uint32_t> draws;
  std::size_t next = 0;
  PairingStore store{[this] { return now; },
                     [this]() -> std::optional<std::uint32_t> {
                       return draws.empty() ? 0 : draws[next++ % draws.size()];
                     }};
};

TEST(PairingStore, CodesAreSixDigitsUniqueAndWrapAround) {
  Fixture f;
  f.draws = {999'999};
  const auto first = f.store.start_session();
  const auto second = f.store.start_session();
  const auto third = f.store.start_session();
  ASSERT_TRUE(first && second && third);
  // The same draw steps past codes in use and wraps below one million.
  EXPECT_EQ(first->code, "999999");
  EXPECT_EQ(second->code, "000000");
  EXPECT_EQ(third->code, "000001");
  EXPECT_TRUE(std::regex_match(first->session_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  EXPECT_NE(first->session_id, second->session_id);
}

TEST(PairingStore, AtMostSixtyFourSessionsUntilTheyExpire) {
  Fixture f;
  for (std::size_t i = 0; i < kMaxSessions; ++i) ASSERT_TRUE(f.store.start_session()) << i;
  EXPECT_FALSE(f.store.start_session());
  f.now += kSessionLifetime;  // expiry is at, not after, the lifetime's end
  EXPECT_TRUE(f.store.start_session());
}

TEST(PairingStore, ChannelCompletionMatchesTheExactTrimmedCodeOnce) {
  struct Case {
    std::string typed;
    bool paired;
  };
  const std::vector<Case> cases = {
      {"012345", true}, {"  012345\n", true}, {"\u00a0012345\u3000", true},
      {"12345", false}, {"012345 6", false},  {"0123456", false},
      {"", false},      {"012344", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.draws = {12'345};
    const auto started = f.store.start_session();
    ASSERT_TRUE(started);
    EXPECT_EQ(f.store.complete_from_channel(c.typed), c.paired) << c.typed;
    EXPECT_EQ(f.store.session_status(started->session_id),
              c.paired ? PairingStatus::Verified : PairingStatus::Pending)
        << c.typed;
    // A used code does not verify twice.
    if (c.paired) {
      EXPECT_FALSE(f.store.complete_from_channel(c.typed));
    }
  }
}

TEST(PairingStore, ExpiredAndUnknownSessionsReadExpired) {
  Fixture f;
  f.draws = {7};
  const auto started = f.store.start_session();
  ASSERT_TRUE(started);
  EXPECT_EQ(f.store.session_status("not-a-session"), PairingStatus::Expired);
  f.now += kSessionLifetime - 1s;
  EXPECT_EQ(f.store.session_status(started->session_id), PairingStatus::Pending);
  f.now += 1s;
  EXPECT_FALSE(f.store.complete_from_channel("000007"));
  EXPECT_EQ(f.store.session_status(started->session_id), PairingStatus::Expired);

  // Verification does not extend the lifetime.
  const auto verified = f.store.start_session();
  ASSERT_TRUE(verified);
  ASSERT_TRUE(f.store.complete_from_channel(verified->code));
  f.now += kSessionLifetime;
  EXPECT_EQ(f.store.session_status(verified->session_id), PairingStatus::Expired);
}

TEST(PairingStore, ThrottlesGuessesAndASuccessClearsTheLog) {
  Fixture f;
  f.draws = {424'242};
  for (std::size_t i = 0; i < kMaxAttempts; ++i) {
    f.now += 1s;
    ASSERT_FALSE(f.store.complete_from_channel("000000"));
  }
  const auto started = f.store.start_session();
  ASSERT_TRUE(started);
  // The right code is refused unlooked while 30 attempts lie within the window, and the refusal
  // is not logged: once the first attempt ages out, one attempt is free again.
  EXPECT_FALSE(f.store.complete_from_channel(started->code));
  EXPECT_FALSE(f.store.complete_from_channel(started->code));
  EXPECT_EQ(f.store.session_status(started->session_id), PairingStatus::Pending);
  f.now += kAttemptWindow - std::chrono::seconds(kMaxAttempts) + 1s;  // first attempt is 60 s old
  EXPECT_TRUE(f.store.complete_from_channel(started->code));

  // After the success the log is empty: 30 fresh guesses are allowed before the next refusal.
  const auto next = f.store.start_session();
  ASSERT_TRUE(next);
  for (std::size_t i = 0; i + 1 < kMaxAttempts; ++i)
    ASSERT_FALSE(f.store.complete_from_channel("x"));
  EXPECT_TRUE(f.store.complete_from_channel(next->code));
}

TEST(PairingStore, GlobalStoreServesTheFreeFunctions) {
  const auto started = start_session();
  ASSERT_TRUE(started);
  EXPECT_EQ(session_status(started->session_id), PairingStatus::Pending);
  EXPECT_TRUE(complete_from_channel(" " + started->code + " "));
  EXPECT_EQ(session_status(started->session_id), PairingStatus::Verified);
}

}  // namespace
}  // namespace qb::auth::pair
