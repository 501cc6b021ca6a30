#include "core/agents/preferences/workspace_preference.h"

#include <gtest/gtest.h>

namespace qb::agents::preferences {
namespace {

TEST(AgentWorkspacePreference, LooksTheAgentUpByCanonicalIdAndIgnoresEmptyDirectories) {
  AgentsPrefsFile prefs;
  prefs.agents["claude"].workspace = "/w/claude";
  prefs.agents["my-agent"].workspace = "/w/mine";
  prefs.agents["codex"].workspace = std::filesystem::path();
  prefs.agents["gemini"].profile_id = "p";  // an entry without a workspace

  const struct {
    std::string agent;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"claude", "/w/claude"},    {"claude-code", "/w/claude"},  // alias
      {"CLAUDE", "/w/claude"},                                   // the catalog lookup ignores case
      {"my-agent", "/w/mine"},     // unknown to the catalog: the id as given
      {"My-Agent", std::nullopt},  // ... compared exactly
      {"codex", std::nullopt},     // empty directory counts as none
      {"gemini", std::nullopt},   {"opencode", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_workspace_preference(prefs, c.agent), c.expected) << c.agent;
  }
}

}  // namespace
}  // namespace qb::agents::preferences
