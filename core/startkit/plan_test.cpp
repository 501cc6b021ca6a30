/*
 * Checks how a set of choices and a platform become an install plan. The table test plans against
 * the built-in manifest through plan_for and looks both at which items come out and at their
 * order, since a dependency must stand before the item that needs it. The failure test feeds small
 * hand-written manifests to the parser and on to the planner, so that missing dependencies, cycles
 * and platform limits are seen in isolation. The other tests fix the serialised form of an empty
 * plan and the meaning of include terms. The tests share no state; each builds its own choices.
 */
#include "core/startkit/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qb::startkit {
namespace {

// The agents whose CLIs install with npm globally in the built-in catalog.
bool npm_agent(std::string_view id) {
  return id != "cursor" && id != "kiro";
}

// Gives the index of the first match as a signed number, with -1 for an absent id, so a caller can
// tell absence from index 0.
std::ptrdiff_t position(const std::vector<std::string>& ids, std::string_view id) {
  auto it = std::ranges::find(ids, id);
  return it == ids.end() ? -1 : it - ids.begin();
}

// A failed plan is recorded as a test failure and replaced by an empty one, so the calling test
// carries on and its remaining checks still run.
StartkitPlan plan_for(const StartkitChoices& choices, std::string_view platform) {
  auto manifest = load_manifest();
  auto plan = plan_items(*manifest, choices, platform, npm_agent);
  EXPECT_TRUE(plan) << plan.error();
  return plan ? *plan : StartkitPlan{};
}

TEST(StartkitPlanTest, ChoicesSelectItemsAndEveryItemFollowsItsDependencies) {
  struct Case {
    std::string name;
    StartkitChoices choices;
    std::string platform;
    std::vector<std::string> items;  // as a set
  };
  StartkitChoices none;
  StartkitChoices codex;
  codex.agents = {"codex"};
  StartkitChoices kiro;
  kiro.agents = {"kiro"};
  StartkitChoices channel;
  channel.channels = {"telegram"};
  // Copied from the case before it, so the two differ in the toolchain flag alone; run on Windows
  // and macOS, the copy shows that Git stays only on Windows.
  StartkitChoices portable_channel = channel;
  portable_channel.portable_toolchain = true;
  StartkitChoices cloudflare;
  cloudflare.tunnel = "cloudflare";
  StartkitChoices localtunnel;
  localtunnel.tunnel = "localtunnel";
  StartkitChoices managed_localtunnel = localtunnel;
  managed_localtunnel.toolchain_mode = "managed";
  const Case cases[] = {
      {"nothing chosen", none, "linux", {}},
      {"an npm agent brings Node.js", codex, "linux", {"essentials.node", "agents.codex.cli"}},
      {"kiro has no npm install", kiro, "linux", {"agents.kiro.cli"}},
      {"channels need Node.js and Git",
       channel,
       "windows",
       {"essentials.node", "essentials.git", "channels.plugins"}},
      {"the portable toolchain keeps Git on Windows",
       portable_channel,
       "windows",
       {"essentials.node", "essentials.git", "channels.plugins"}},
      {"the portable toolchain needs no Git elsewhere",
       portable_channel,
       "macos",
       {"essentials.node", "channels.plugins"}},
      {"cloudflare brings its binary and settings",
       cloudflare,
       "linux",
       {"tunnels.cloudflare.binary", "tunnels.cloudflare.token", "tunnels.cloudflare.hostname"}},
      {"localtunnel off the managed toolchain", localtunnel, "linux", {"essentials.node"}},
      {"localtunnel on the managed toolchain",
       managed_localtunnel,
       "linux",
       {"essentials.node", "tunnels.localtunnel.package"}},
      {"an unknown platform plans nothing", codex, "plan9", {}},
  };
  auto manifest = load_manifest();
  ASSERT_TRUE(manifest);
  for (const auto& c : cases) {
    const StartkitPlan plan = plan_for(c.choices, c.platform);
    auto got = plan.item_ids;
    auto want = c.items;
    // Only the copies are sorted: the comparison ignores order, while the loop below still needs
    // the plan's own order.
    std::ranges::sort(got);
    std::ranges::sort(want);
    EXPECT_EQ(got, want) << c.name;
    // Must stop the test on a mismatch, because the loop indexes both vectors with the same i.
    ASSERT_EQ(plan.items.size(), plan.item_ids.size()) << c.name;
    for (std::size_t i = 0; i < plan.item_ids.size(); ++i) {
      EXPECT_EQ(plan.items[i].id, plan.item_ids[i]) << c.name;
      const auto* item = manifest->find_item(plan.item_ids[i]);
      for (const auto& dep : effective_dependencies(*item, c.choices, c.platform, npm_agent)) {
        const auto at = position(plan.item_ids, dep);
        // An absent dependency gives -1 and is passed over; a present one must have a smaller
        // index, so a dependency at 0 suits an item at 1 but not one at 0.
        if (at >= 0) {
          EXPECT_LT(at, static_cast<std::ptrdiff_t>(i)) << c.name << " " << dep;
        }
      }
    }
  }
}

TEST(StartkitPlanTest, TheEmptyPlanCarriesTheChosenSourceUnchecked) {
  StartkitChoices choices;
  EXPECT_EQ(to_json_text(plan_for(choices, "windows")),
            R"({"platform":"windows","source":"global","itemIds":[],"items":[]})");
  choices.source = "atlantis";
  EXPECT_EQ(plan_for(choices, "linux").source, "atlantis");
}

TEST(StartkitPlanTest, IncludeTermsPreferFixedWordsOverPrefixes) {
  StartkitChoices choices;
  choices.agents = {"any", ""};
  choices.tunnel = "any";
  choices.toolchain_mode = "managed";
  struct Case {
    std::string term;
    bool holds;
  };
  const Case cases[] = {
      {"always", true},
      {"agent:any", true},
      {"agent:", true},
      {"agent:codex", false},
      {"tunnel:any", true},
      {"channels:any", false},
      {"shell_path:true", false},
      {"toolchain:managed", true},
      {"toolchain:system", false},
      {"managed-tunnel:any", true},
      {"Always", false},
      {"nonsense", false},
  };
  for (const auto& c : cases) EXPECT_EQ(include_term_holds(c.term, choices), c.holds) << c.term;
  // Default choices have no agent and no tunnel, so the "any" terms fail, while the system
  // toolchain term holds without being set.
  StartkitChoices none;
  EXPECT_FALSE(include_term_holds("agent:any", none));
  EXPECT_FALSE(include_term_holds("tunnel:any", none));
  EXPECT_TRUE(include_term_holds("toolchain:system", none));
}

TEST(StartkitPlanTest, MissingDependenciesAndCyclesFailThePlan) {
  const std::string head = "[startkit]\nid = \"m\"\nname = \"M\"\nschema = 1\nversion = \"1\"\n";
  auto missing = parse_manifest(head +
                                "[[items]]\nid = \"a\"\nlabel = \"A\"\ninclude_if = [\"always\"]\n"
                                "depends_on = [\"ghost\"]\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(plan_items(*missing, {}, "linux", npm_agent).error(),
            "startkit item 'a' depends on missing 'ghost'");
  // Item b has no include_if, so it comes in only through a's dependency on it, and its own
  // dependency on a closes the loop.
  auto cycle = parse_manifest(head +
                              "[[items]]\nid = \"a\"\nlabel = \"A\"\ninclude_if = [\"always\"]\n"
                              "depends_on = [\"b\"]\n"
                              "[[items]]\nid = \"b\"\nlabel = \"B\"\ndepends_on = [\"a\"]\n");
  ASSERT_TRUE(cycle);
  auto failed = plan_items(*cycle, {}, "linux", npm_agent);
  ASSERT_FALSE(failed);
  // Only the start is compared, which leaves open which of the two items the message names.
  EXPECT_TRUE(failed.error().starts_with("cycle in startkit item dependencies at '"));
  // A dependency that is not on the platform is dropped without a word.
  auto elsewhere =
      parse_manifest(head +
                     "[[items]]\nid = \"a\"\nlabel = \"A\"\ninclude_if = "
                     "[\"always\"]\ndepends_on = [\"b\"]\n"
                     "[[items]]\nid = \"b\"\nlabel = \"B\"\nplatforms = [\"macos\"]\n");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(plan_items(*elsewhere, {}, "linux", npm_agent)->item_ids,
            std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace qb::startkit
