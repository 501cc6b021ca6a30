#include "core/launch_sessions/profile_id.h"

#include <gtest/gtest.h>

namespace qb::launch_sessions {
namespace {

// Every way of saying "no profile" is "direct"; other selections keep their letter case. The
// optional form tells "nothing chosen" (none) apart from "chose no profile" ("direct").
TEST(ProfileSelection, NormalisedByOneRule) {
  const struct {
    std::optional<std::string_view> selection;
    std::string id;
    std::optional<std::string> optional_id;
  } cases[] = {
      {std::nullopt, "direct", std::nullopt},
      {"", "direct", std::nullopt},
      {" \t\u3000", "direct", std::nullopt},
      {"  DEFAULT  ", "direct", "direct"},
      {"none", "direct", "direct"},
      {"Off", "direct", "direct"},
      {"\u00a0direct\u2003", "direct", "direct"},
      {"directly", "directly", "directly"},
      {"default-profile", "default-profile", "default-profile"},
      {" My Profile ", "My Profile", "My Profile"},
  };
  for (const auto& c : cases) {
    const std::string shown(c.selection.value_or("<none>"));
    EXPECT_EQ(normalize_profile_id(c.selection), c.id) << shown;
    EXPECT_EQ(normalize_optional_profile_id(c.selection), c.optional_id) << shown;
  }
}

}  // namespace
}  // namespace qb::launch_sessions
