/*
 * Checks both UUID forms for length, alphabet, version and variant digits, and for repeats, then
 * that a failing random source gives its error instead of text.
 */
#include "core/util/uuid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "core/platform/files.h"

namespace qb::util {
namespace {

// The 32 digits of either form, checked for the version and variant a version-4 UUID carries.
void expect_v4_digits(const std::string& digits) {
  // Must be fatal: the checks below index digits 12 and 16, the first digits of bytes 6 and 8.
  ASSERT_EQ(digits.size(), 32u) << digits;
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
  EXPECT_EQ(digits[12], '4') << digits;
  EXPECT_NE(std::string_view("89ab").find(digits[16]), std::string_view::npos) << digits;
}

TEST(UtilUuid, BothFormsAreVersionFourAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string simple = uuid_v4_simple().value();
    expect_v4_digits(simple);

    const std::string hyphenated = uuid_v4_hyphenated().value();
    ASSERT_EQ(hyphenated.size(), 36u) << hyphenated;
    // Each index counts the hyphens before it: 8, then 8+1+4 = 13, 18 and 23.
    for (const std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(hyphenated[at], '-') << hyphenated;
    std::string digits = hyphenated;
    std::erase(digits, '-');
    expect_v4_digits(digits);

    // Both forms go into one set without hyphens, so a repeat between the forms is caught too; 64
    // rounds give 128 entries.
    EXPECT_TRUE(seen.insert(simple).second);
    EXPECT_TRUE(seen.insert(digits).second);
  }
}

TEST(UtilUuid, FailedRandomSourceYieldsItsErrorAndNoUuid) {
  const std::error_code error(ENOSYS, std::system_category());
  platform::testing::FailingRandomBytes failing(error);
  // The error must come back unchanged, with the same value and category.
  EXPECT_EQ(uuid_v4_simple(), std::unexpected(error));
  EXPECT_EQ(uuid_v4_hyphenated(), std::unexpected(error));
}

}  // namespace
}  // namespace qb::util
