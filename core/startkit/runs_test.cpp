/*
 * Checks id resolution, then walks a single registry through replace, cancel and finish, where
 * later steps rely on the slot left by earlier ones.
 */
#include "core/startkit/runs.h"

#include <gtest/gtest.h>

#include <regex>

namespace qb::startkit {
namespace {

TEST(StartkitRunsTest, RunIdsAreTrimmedOrFreshUuids) {
  EXPECT_EQ(resolve_run_id("  run-7 \t"), "run-7");
  // The fixed 4 is the version digit; [89ab] admits the digits 1000 to 1011 in binary, whose top
  // two bits are the variant 10.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const std::optional<std::string_view> given :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{"   "}}) {
    auto id = resolve_run_id(given);
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, uuid)) << *id;
  }
  EXPECT_NE(*resolve_run_id(std::nullopt), *resolve_run_id(std::nullopt));
}

TEST(StartkitRunsTest, OnlyTheCurrentRunFinishesAndAReplacedRunIsCancelled) {
  RunRegistry runs;
  EXPECT_FALSE(runs.is_current("a"));
  EXPECT_FALSE(runs.cancel());
  auto first = std::make_shared<RunHandle>(RunHandle{"a"});
  runs.replace(first);
  EXPECT_TRUE(runs.is_current("a"));
  auto second = std::make_shared<RunHandle>(RunHandle{"b"});
  runs.replace(second);
  EXPECT_TRUE(first->cancel->load());
  EXPECT_FALSE(second->cancel->load());
  // A late finish from the replaced run must leave the slot to "b".
  EXPECT_FALSE(runs.finish("a"));
  EXPECT_TRUE(runs.is_current("b"));
  EXPECT_TRUE(runs.cancel());
  EXPECT_TRUE(second->cancel->load());
  EXPECT_TRUE(runs.is_current("b"));
  EXPECT_TRUE(runs.finish("b"));
  // The first finish emptied the slot, so the same id no longer matches.
  EXPECT_FALSE(runs.finish("b"));
  // A newer run under the same id: whichever finishes first takes the slot's completion.
  auto again = std::make_shared<RunHandle>(RunHandle{"b"});
  runs.replace(again);
  EXPECT_TRUE(runs.finish("b"));
}

}  // namespace
}  // namespace qb::startkit
