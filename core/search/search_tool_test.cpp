// The search tool's order of enabled sources.

#include "core/search/search_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qb::search {
namespace {

TEST(EnabledProviders, KnownSourcesFirstThenTheRestByName) {
  auto settings = [](std::vector<std::pair<std::string, bool>> sources) {
    config::SearchToolSettings s;
    for (auto& [name, enabled] : sources) s.sources[name].enabled = enabled;
    return s;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(enabled_providers(settings({{"zeta", true}, {"brave", true}, {"exa", true}})),
            (Names{"exa", "brave", "zeta"}));
  EXPECT_EQ(enabled_providers(settings({{"brave", true},
                                        {"grok", true},
                                        {"tavily", true},
                                        {"exa", true},
                                        {"alpha", true},
                                        {"Exa", true}})),
            (Names{"exa", "tavily", "grok", "brave", "Exa", "alpha"}));
  EXPECT_EQ(enabled_providers(settings({{"exa", false}, {"b", false}, {"a", true}})), (Names{"a"}));
  EXPECT_TRUE(enabled_providers(settings({})).empty());
}

}  // namespace
}  // namespace qb::search
