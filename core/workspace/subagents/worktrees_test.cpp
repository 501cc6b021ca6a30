/*
 * Pins the text rules for slugs, short ids, branch prefixes and subagent names; no git command
 * runs. Each test walks a table of inputs and expected results, and the accepted and refused cases
 * of the two checks share one table.
 */
#include "core/workspace/subagents/worktrees.h"

#include <gtest/gtest.h>

namespace qb::workspace::subagents {
namespace {

TEST(SubagentWorktreeNames, Slugs) {
  struct Case {
    std::string_view name;
    std::string_view slug;
  };
  // The literal for "elvin" is separate because a hexadecimal escape takes in every hex digit that
  // follows, and "e" is one.
  const Case cases[] = {
      {"John Planner", "john-planner"},
      {"Maya_Reviewer 2", "maya-reviewer-2"},
      {"\xC3\x9Cnal", "nal"},                 // Ünal
      {"Zo\xC3\xAB", "zo"},                   // Zoë
      {"\xE6\xBC\xA2\xE5\xAD\x97", "agent"},  // two CJK ideographs
      {"--a--b--", "a-b"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},                        // KELVIN SIGN lower-cases to k
      {"\xC4\xB0stanbul", "i-stanbul"},  // I WITH DOT ABOVE: i and a combining dot
      {"", "agent"},
  };
  for (const Case& c : cases) EXPECT_EQ(slugify_name(c.name), c.slug) << c.name;
  // The "a" of "mat" is a hexadecimal digit and counts, so the eighth digit is the "1" and the "e"
  // after it is cut.
  EXPECT_EQ(short_id("mat_3f2a9c1e-0000"), "a3f2a9c1");
  EXPECT_EQ(short_id("7d9e1c2b-4a5f-4c3d-9e8f-0123456789ab"), "7d9e1c2b");
  // Too few digits give a short result, and upper case is kept.
  EXPECT_EQ(short_id("xyz-AB"), "AB");
}

TEST(SubagentWorktreeNames, BranchPrefixes) {
  struct Case {
    std::optional<std::string_view> raw;
    std::optional<std::string_view> prefix;  // none: refused
    std::string_view shown;                  // the prefix in the refusal
  };
  // An absent prefix gets the default while "" is refused; "///" loses all its slashes, so the
  // refusal shows an empty prefix.
  const Case cases[] = {
      {std::nullopt, "qb/subagents", ""},
      {" /team/agents/ ", "team/agents", ""},
      {"a..b", std::nullopt, "a..b"},
      {"", std::nullopt, ""},
      {"///", std::nullopt, ""},
      {"a b", std::nullopt, "a b"},
      {"a:b", std::nullopt, "a:b"},
      {"a\\b", std::nullopt, "a\\b"},
      {"a\xC2\x85"
       "b",
       std::nullopt,
       "a\xC2\x85"
       "b"},  // NEXT LINE: control and white space
      {"team/\xC3\xA9quipe", "team/\xC3\xA9quipe", ""},
  };
  for (const Case& c : cases) {
    auto checked = check_branch_prefix(c.raw);
    if (c.prefix) {
      // Must be an ASSERT, since the next line dereferences the result. The streamed error is
      // evaluated only on failure, so it is not read from a result that holds a value.
      ASSERT_TRUE(checked.has_value()) << checked.error().message();
      EXPECT_EQ(*checked, *c.prefix);
    } else {
      ASSERT_FALSE(checked.has_value()) << *checked;
      EXPECT_EQ(checked.error().message(), "Invalid branch_prefix `" + std::string(c.shown) + "`.");
    }
  }
}

TEST(SubagentWorktreeNames, SubagentNames) {
  // The upper limit itself: 64 characters pass, and one more is refused.
  const std::string sixty_four(64, 'x');
  struct Case {
    std::string raw;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {" a ", "Subagent name must be 2-64 characters."},
      {sixty_four, ""},
      {sixty_four + "x", "Subagent name must be 2-64 characters."},
      {"\xC3\xA4\xC3\xA4", ""},  // two characters, four bytes
      {"a/b", "Subagent name `a/b` contains unsupported characters."},
      {"a\tb", "Subagent name `a\tb` contains unsupported characters."},
      {"---", "Subagent name `---` must contain at least one letter or number."},
      {"Zo\xC3\xAB", ""},
      {"  two words ", ""},
  };
  for (const Case& c : cases) {
    auto checked = check_subagent_name(c.raw);
    if (c.error.empty()) {
      // EXPECT is enough here because nothing afterwards reads the value.
      EXPECT_TRUE(checked.has_value()) << c.raw << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.raw;
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
  // Only the outer white space goes; the space between the words stays.
  EXPECT_EQ(check_subagent_name("  two words ").value(), "two words");
}

}  // namespace
}  // namespace qb::workspace::subagents
