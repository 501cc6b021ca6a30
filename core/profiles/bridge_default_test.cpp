/*
 * Runs default_bridge_api_type over a table of offered kinds, agent and own kind, covering the
 * order of preference, pairs that have no list, and exact comparison of names.
 */
#include "core/profiles/bridge_default.h"

#include <gtest/gtest.h>

#include <vector>

namespace qb::profiles {
namespace {

TEST(ProfilesBridgeDefault, FirstOfferedKindOfTheAgentsPreferenceList) {
  struct Case {
    std::vector<std::string> offered;
    const char* agent;
    const char* own;
    std::optional<std::string> want;
  };
  // In the first row codex gets "anthropic", the head of its list, although it is offered second.
  // claude-desktop would prefer "openai-responses", which is not offered, so it takes its next
  // choice, "gemini"; the repeated offer has no effect. The row with nothing offered finds
  // claude's list but no entry in it.
  const std::vector<Case> cases = {
      {{"openai-chat", "anthropic"}, "codex", "openai-responses", "anthropic"},
      {{"openai-chat", "openai-responses"}, "codex-desktop", "openai-responses", "openai-chat"},
      {{"anthropic"}, "claude", "anthropic", "anthropic"},
      {{"anthropic", "gemini", "gemini"}, "claude-desktop", "anthropic", "gemini"},
      {{"gemini"}, "gemini", "gemini", std::nullopt},  // its list lacks "gemini"
      {{"anthropic", "openai-responses"}, "gemini", "gemini", "openai-responses"},
      // pi and opencode have lists for both their anthropic and their OpenAI kinds.
      {{"gemini", "openai-responses"}, "pi", "openai-chat", "gemini"},
      {{"openai-chat", "gemini"}, "opencode", "anthropic", "gemini"},
      {{"openai-responses", "openai-chat"}, "opencode", "openai-responses", "openai-chat"},
      // No list for the pair: other kinds, other agents, other letter case.
      {{"anthropic"}, "claude", "openai-chat", std::nullopt},
      {{"openai-chat"}, "gemini", "anthropic", std::nullopt},
      {{"anthropic"}, "Claude", "anthropic", std::nullopt},
      {{"anthropic"}, "kiro", "anthropic", std::nullopt},
      {{}, "claude", "anthropic", std::nullopt},
      {{"Anthropic", "OPENAI-CHAT"}, "codex", "openai-responses", std::nullopt},
  };
  for (const auto& c : cases) {
    // A failed expectation does not end the loop, so the agent and own kind are printed to
    // identify the row.
    EXPECT_EQ(default_bridge_api_type(c.offered, c.agent, c.own), c.want)
        << c.agent << " / " << c.own;
  }
}

}  // namespace
}  // namespace qb::profiles
