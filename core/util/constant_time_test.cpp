/*
 * Checks the results of constant_time_eq, not its timing, over equal, shorter, empty and
 * one-byte-different pairs.
 */
#include "core/util/constant_time.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::util {
namespace {

TEST(ConstantTimeEq, EqualityNeedsSameLengthAndBytes) {
  const std::string token(64, 'a');
  // One copy differs in byte 63 and the other in byte 0, so a comparison that skipped either end
  // of the text would fail a case.
  std::string last = token;
  last.back() = 'b';
  std::string first = token;
  first.front() = 'b';
  struct Case {
    std::string_view expected;
    std::string_view presented;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},        {token, token, true},  {token, token.substr(1), false},
      {token, "", false},    {"", "a", false},      {token, last, false},
      {token, first, false}, {"abc", "abd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_eq(c.expected, c.presented), c.equal)
        << c.expected << " / " << c.presented;
  }
}

}  // namespace
}  // namespace qb::util
