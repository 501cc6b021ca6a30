#include "core/profiles/agent_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::profiles {
namespace {

ProfileDef profile_enabling(const std::vector<std::string>& kinds) {
  ProfileDef p;
  p.id = "work";
  p.label = "Work";
  p.provider = "custom";
  for (const auto& kind : kinds) {
    ProfileApiConfig c;
    c.enabled = true;
    c.model = "m-" + kind;
    p.api_configs[kind] = c;
  }
  return p;
}

std::vector<std::string> ids_of(const std::vector<ProfileLaunchTarget>& targets) {
  std::vector<std::string> ids;
  for (const auto& t : targets) ids.push_back(t.agent_id);
  return ids;
}

TEST(ProfileAgentTargets, CompatibleAgentsByGivenKinds) {
  using T = AgentTarget;
  struct Case {
    std::vector<std::string> kinds;
    std::vector<AgentTarget> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"Anthropic", "bedrock"}, {}},
      {{"gemini"}, {T{"gemini", "Gemini CLI", "gemini"}}},
      {{"openai-chat"},
       {T{"qb-agent", "Quillbay Agent", "openai-chat"}, T{"pi", "Pi", "openai-chat"},
        T{"opencode", "OpenCode", "openai-chat"}}},
      // Order and repetition of the given kinds do not matter.
      {{"openai-responses", "anthropic", "openai-responses"},
       {T{"claude", "Claude Code", "anthropic"}, T{"claude-desktop", "Claude Desktop", "anthropic"},
        T{"codex", "Codex", "openai-responses"},
        T{"codex-desktop", "ChatGPT Desktop (Codex)", "openai-responses"},
        T{"qb-agent", "Quillbay Agent", "anthropic"}, T{"pi", "Pi", "anthropic"},
        T{"opencode", "OpenCode", "openai-responses"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compatible_agents(c.kinds), c.want) << ::testing::PrintToString(c.kinds);
  }
}

TEST(ProfileAgentTargets, LaunchTargetsFollowTheTableAndTheSavedConnections) {
  // A profile with every kind serves all eight agents, in table order and never the catalog
  // agents without a row.
  const ProfileDef all =
      profile_enabling({"anthropic", "openai-responses", "openai-chat", "gemini"});
  const auto every = profile_launch_targets(all, {});
  EXPECT_EQ(ids_of(every),
            (std::vector<std::string>{"claude", "claude-desktop", "codex", "codex-desktop",
                                      "gemini", "qb-agent", "pi", "opencode"}));
  ASSERT_EQ(every.size(), 8u);
  EXPECT_EQ(every[5],
            (ProfileLaunchTarget{"anthropic", std::nullopt, "qb-agent", "Quillbay Agent"}));
  EXPECT_EQ(every[7],
            (ProfileLaunchTarget{"openai-responses", std::nullopt, "opencode", "OpenCode"}));

  // A profile that enables nothing serves no agent.
  EXPECT_TRUE(profile_launch_targets(profile_enabling({}), {}).empty());

  // A saved bridge lets Claude Code reach an OpenAI-only profile; its target is kept, its bridge
  // model entries are not part of the entry.
  const ProfileDef chat = profile_enabling({"openai-chat"});
  ProfileConnectionPreference via_bridge;
  via_bridge.selected_api_type = "anthropic";
  via_bridge.bridge["anthropic"].enabled = true;
  via_bridge.bridge["anthropic"].target_api_type = "openai-chat";
  const SavedConnections saved{{"work", {{"claude", via_bridge}}}};
  const auto bridged = profile_launch_targets(chat, saved);
  EXPECT_EQ(ids_of(bridged), (std::vector<std::string>{"claude", "qb-agent", "pi", "opencode"}));
  EXPECT_EQ(bridged[0], (ProfileLaunchTarget{"anthropic", "openai-chat", "claude", "Claude Code"}));
  // The same saved choice under another profile's id changes nothing.
  EXPECT_EQ(ids_of(profile_launch_targets(chat, {{"other", {{"claude", via_bridge}}}})),
            (std::vector<std::string>{"qb-agent", "pi", "opencode"}));
}

}  // namespace
}  // namespace qb::profiles
