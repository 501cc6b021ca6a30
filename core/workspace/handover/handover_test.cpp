// Test label: concurrent

#include "core/workspace/handover/handover.h"

#include <gtest/gtest.h>

#include <set>

#include "core/log/log.h"
#include "core/rt/runtime.h"

namespace qb::workspace::handover {
namespace {

using namespace std::chrono_literals;

// Must match the text logged by pickup exactly, or the warning count below stays at 0.
constexpr std::string_view kRejected = "handover pickup rejected after too many failed attempts";

class HandoverRegistryTest : public ::testing::Test {
 protected:
  // The lambda reads now_ only when the registry is called, so it does not matter that now_ is
  // initialised after registry_. Tests move time by changing now_.
  HandoverRegistry registry_{[this] { return now_; }};
  Clock::time_point now_ = Clock::time_point() + 1000h;
  HandoverTarget target_{"codex", "s-1", "/work/app", std::nullopt};
};

TEST_F(HandoverRegistryTest, ACodeIsUsedUpByItsFirstPickupInAnyLetterCase) {
  const std::string code = registry_.create_code(target_).value();
  ASSERT_EQ(code.size(), 4u);
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(registry_.pickup(lower), target_);
  // The lower-case pickup erased the entry, so the original spelling now finds nothing.
  EXPECT_EQ(registry_.pickup(code), std::nullopt);
  EXPECT_EQ(registry_.live_codes(), 0u);
}

TEST_F(HandoverRegistryTest, CodesExpireAfterTwoMinutes) {
  const std::string early = registry_.create_code(target_).value();
  const std::string late = registry_.create_code(target_).value();
  now_ += 119s;
  // At 119 s both codes have 1 s left, so the purge inside this pickup keeps `late`.
  EXPECT_EQ(registry_.pickup(early), target_);
  now_ += 1s;  // exactly 120 s after the issue
  EXPECT_EQ(registry_.pickup(late), std::nullopt);
  EXPECT_EQ(registry_.live_codes(), 0u);
}

TEST_F(HandoverRegistryTest, TenFailuresWithinAMinuteRefuseEvenAValidCode) {
  log::CaptureSink logs;
  const std::string code = registry_.create_code(target_).value();
  // The failures fall at 0 to 9 s. The tenth attempt sees only nine earlier ones, so it is still
  // looked up and logs no warning; the clock then stands at 10 s.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(registry_.pickup("ZZZZ"), std::nullopt);
    now_ += 1s;
  }
  // Refused without looking at the code: it stays live, and the refusal is no failure itself.
  EXPECT_EQ(registry_.pickup(code), std::nullopt);
  EXPECT_EQ(registry_.live_codes(), 1u);
  int warnings = 0;
  for (const auto& r : logs.records())
    if (r.message == kRejected && r.level == log::Level::Warn) ++warnings;
  EXPECT_EQ(warnings, 1);

  // 60 s after the first failure it no longer counts.
  now_ += 50s;  // the first failure is now exactly 60 s old
  // Dropping the failure from 0 s leaves nine, under the limit of ten, and the code issued at 0 s
  // lives until 120 s.
  EXPECT_EQ(registry_.pickup(code), target_);
}

// There are 32^4 = 1,048,576 codes, so 2000 draws would be expected to repeat about twice without
// the redraw in create_code. The clock stands still, so no code expires meanwhile.
TEST_F(HandoverRegistryTest, CodesUseTheAlphabetAndNeverRepeatWhileLive) {
  std::set<std::string> codes;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = registry_.create_code(target_).value();
    EXPECT_EQ(code.find_first_not_of(kCodeAlphabet), std::string::npos) << code;
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), 2000u);
  EXPECT_EQ(registry_.live_codes(), 2000u);
}

TEST(HandoverOwner, ConcurrentPickupsOfOneCodeGiveItToOneCaller) {
  rt::Runtime runtime(2);
  auto handle = start_registry(runtime.executor());
  HandoverTarget target{"claude", "s-2", "/w", std::string("p")};
  auto code = runtime.block_on(handle.call<Create>(target));
  ASSERT_TRUE(code.has_value()) << code.error();
  std::vector<rt::JoinHandle<std::expected<std::optional<HandoverTarget>, std::string>>> pickups;
  // All eight are spawned before the first join, so they can compete. The seven losers stay below
  // the ten failures that would throttle the registry.
  for (int i = 0; i < 8; ++i) pickups.push_back(runtime.spawn(handle.call<Pickup>(*code)));
  int winners = 0;
  for (auto& p : pickups) {
    auto got = runtime.block_on(p.join());
    ASSERT_TRUE(got.has_value() && got->has_value());
    // `got` is the join result, `*got` the owner's answer and `**got` the optional target, which
    // is empty for a loser.
    if (**got) {
      EXPECT_EQ(**got, target);
      ++winners;
    }
  }
  EXPECT_EQ(winners, 1);

  // The program's registry answers through the same owner on the caller's runtime.
  auto issued = runtime.block_on(issue_code(target));
  ASSERT_TRUE(issued.has_value()) << issued.error();
  // This goes to the registry behind global(), not the one behind `handle`, so the failures above
  // do not count against it.
  auto redeemed = runtime.block_on(redeem_code(*issued));
  ASSERT_TRUE(redeemed.has_value());
  EXPECT_EQ(*redeemed, target);
}

TEST(HandoverOwner, AGoneOwnerFailsWithItsFixedText) {
  // The runtime is destroyed when the lambda returns, while the handle lives on without its owner.
  HandoverHandle handle = [] {
    rt::Runtime runtime;
    return start_registry(runtime.executor());
  }();
  // The call needs a running executor of its own, since the owner's is gone.
  rt::Runtime caller;
  auto issued = caller.block_on(handle.call<Create>(HandoverTarget{}));
  ASSERT_FALSE(issued.has_value());
  EXPECT_EQ(issued.error(), "handover owner must outlive its command sender");
}

}  // namespace
}  // namespace qb::workspace::handover
