#include "core/resources/agents.h"

#include <gtest/gtest.h>

namespace qb::resources {
namespace {

TEST(ConfigAgentCatalog, FindAgentDefByIdOrAlias) {
  struct Case {
    std::string_view name;
    const char* expected;  // null: no agent
  };
  const Case cases[] = {
      {"claude", "claude"},     {"  CLAUDE  ", "claude"},    {"claude-code", "claude"},
      {"qwen", "qwen-code"},    {"openai-codex", "codex"},   {"chatgpt-app", "codex-desktop"},
      {"qb-agent", "qb-agent"}, {"\xE2\x84\xAAIRO", "kiro"},  // KELVIN SIGN lower-cases to k
      {"Claude Code", nullptr}, {"claude_code", nullptr},    {"", nullptr},
  };
  for (const Case& c : cases) {
    const AgentDef* found = find_agent_def(c.name);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->id, c.expected) << c.name;
    }
  }
}

TEST(ConfigAgentCatalog, CatalogOrderAndBuiltInAgent) {
  const auto agents = agent_defs();
  ASSERT_EQ(agents.size(), 11u);
  EXPECT_EQ(agents.front().id, "qb-agent");
  EXPECT_TRUE(agents.front().built_in);
  EXPECT_TRUE(agents.front().aliases.empty());
  EXPECT_EQ(agents.back().id, "qwen-code");
  for (std::size_t i = 1; i < agents.size(); ++i) EXPECT_FALSE(agents[i].built_in) << agents[i].id;
}

}  // namespace
}  // namespace qb::resources
