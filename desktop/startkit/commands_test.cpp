/*
 * Checks the answers of the manifest and plan commands against fixed ids, labels and error
 * prefixes. Both tests call the commands directly, without a window, an emitter or a run registry,
 * so they cover only the two calls that answer at once.
 */
#include "desktop/startkit/commands.h"

#include <gtest/gtest.h>

#include "core/json/parse.h"

namespace qb::desktop::startkit {
namespace {

TEST(StartkitCommandsTest, TheManifestViewListsEveryItemAndBothSources) {
  auto view = manifest_command();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->at("id"), "quillbay.startkit");
  EXPECT_EQ(view->at("schema"), 1);
  EXPECT_EQ(view->at("version"), "0.1.0");
  EXPECT_EQ(view->at("sources").at("global").at("label"), "Global");
  EXPECT_EQ(view->at("sources").at("cn").at("label"), "China mirror");
  const auto& items = view->at("items");
  // An assertion rather than an expectation: front() and back() below need a list that is not
  // empty.
  ASSERT_EQ(items.size(), 16u);
  EXPECT_EQ(items.front().at("id"), "essentials.node");
  EXPECT_EQ(items.back().at("id"), "channels.plugins");
  for (const auto& item : items) EXPECT_EQ(item.at("hasRepair"), false);
  EXPECT_FALSE(view->contains("runner"));
}

TEST(StartkitCommandsTest, ThePlanFollowsTheChoicesAndRefusesMalformedOnes) {
  struct Case {
    std::string choices;
    std::string plan;  // compact JSON, or the error text
    bool ok;
  };
  // The plans are compared as compact text, so key order counts too, and "linux" ties these cases
  // to that platform.
  const Case cases[] = {
      {"{}", R"({"platform":"linux","source":"global","itemIds":[],"items":[]})", true},
      {R"({"source":"cn"})", R"({"platform":"linux","source":"cn","itemIds":[],"items":[]})", true},
      {R"({"agents":"codex"})", "invalid args `choices` for command `startkit_plan`: ", false},
  };
  for (const auto& c : cases) {
    auto plan = plan_command(*json::parse(c.choices));
    ASSERT_EQ(plan.has_value(), c.ok) << c.choices;
    if (c.ok) {
      EXPECT_EQ(json::to_compact(*plan), c.plan);
    } else {
      EXPECT_TRUE(plan.error().starts_with(c.plan)) << plan.error();
    }
  }
  // Choosing one agent plans two items: "essentials.node" comes first, ahead of the CLI that was
  // asked for.
  auto codex = plan_command(*json::parse(R"({"agents":["codex"]})"));
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->at("itemIds"), json::Json::array({"essentials.node", "agents.codex.cli"}));
  EXPECT_EQ(codex->at("items")[1].at("label"), "Codex CLI");
}

}  // namespace
}  // namespace qb::desktop::startkit
