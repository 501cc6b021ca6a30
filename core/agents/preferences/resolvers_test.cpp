/*
 * Checks how agent preferences and settings combine into one agent, its profile, workspace,
 * executable and arguments. Each test writes the launcher preferences as JSON, has them read into
 * a record, pairs that with settings where the resolver needs them, and compares the answers.
 * Tables of cases cover the order of fallbacks, and a shared record covers lookups by alias, case
 * and padding. No state passes from one test to another.
 */
#include "core/agents/preferences/resolvers.h"

#include <gtest/gtest.h>

namespace qb::agents::preferences {
namespace {

using json::Json;

// Puts the launcher text under the "launcher" key and runs the real reader, so expectations cover
// reading and resolving together. The text must be a complete JSON object.
AgentsPrefsFile prefs_of(const char* launcher) {
  return read_agents_prefs(Json::parse(std::string(R"({"launcher":)") + launcher + "}"));
}

// Fixes the three settings the resolvers fall back on; the workspace is a path no record here
// uses, so seeing it proves the fallback ran.
config::Settings settings_with(std::vector<std::string> enabled,
                               std::string default_agent = "claude") {
  config::Settings s = config::Settings::defaults();
  s.enabled_agents = std::move(enabled);
  s.default_agent = std::move(default_agent);
  s.default_workspace = "/default/ws";
  return s;
}

TEST(AgentStateResolvers, AgentResolutionOrder) {
  const std::vector<std::string> all = {"qb-agent", "claude", "codex", "gemini"};
  struct Case {
    const char* name;
    const char* launcher;
    std::vector<std::string> enabled;
    std::string settings_default;
    std::string agent;           // resolve_agent_id
    std::string with_selection;  // resolve_agent_id_with_selection
  };
  // In the "Claude-Code" case "zed" fails twice because it is not enabled, then the first enabled
  // entry gives "claude", though the list holds only the alias spelling. In the " Zed " case the
  // empty list accepts the selection, trimmed but with its capital kept because the catalog does
  // not know it.
  const Case cases[] = {
      {"record default, case folded", R"({"default_agent":" Codex "})", all, "claude", "codex",
       "codex"},
      {"record default not enabled falls to settings",
       R"({"default_agent":"Codex"})",
       {"qb-agent", "claude"},
       "claude",
       "claude",
       "claude"},
      {"alias of the selection", R"({"selected_agent":"gemini-cli","default_agent":"codex"})", all,
       "claude", "codex", "gemini"},
      {"blank default counts as absent", R"({"default_agent":"  "})", all, "gemini", "gemini",
       "gemini"},
      {"first enabled when nothing is accepted",
       R"({"default_agent":"zed"})",
       {"Claude-Code", "codex"},
       "zed",
       "claude",
       "claude"},
      {"empty enabled list accepts any name",
       R"({"selected_agent":" Zed "})",
       {},
       "claude",
       "claude",
       "Zed"},
      {"codex last", R"({})", {}, " ", "codex", "codex"},
  };
  for (const auto& c : cases) {
    const auto prefs = prefs_of(c.launcher);
    const auto settings = settings_with(c.enabled, c.settings_default);
    EXPECT_EQ(resolve_agent_id(prefs, settings), c.agent) << c.name;
    EXPECT_EQ(resolve_agent_id_with_selection(prefs, settings), c.with_selection) << c.name;
  }
  EXPECT_EQ(accept_agent_candidate(std::nullopt, all), std::nullopt);
  // The alias is trimmed and mapped to "codex" before the enabled list is compared, which holds
  // only the canonical id.
  EXPECT_EQ(accept_agent_candidate(" openai-codex", all), "codex");
  EXPECT_EQ(accept_agent_candidate("pi", all), std::nullopt);
}

TEST(AgentStateResolvers, DefaultProfileOnlyForTheResolvedDefaultAgent) {
  // All cases share "claude" as the settings' default, so a blank record default still resolves to
  // it.
  const auto settings = settings_with({"qb-agent", "claude", "codex"});
  struct Case {
    const char* launcher;
    const char* agent;
    std::optional<std::string> profile;
  };
  const Case cases[] = {
      // The default agent ignores its own profile id, even with no default profile.
      {R"({"default_agent":"claude","agents":{"claude":{"profile_id":"own"},"codex":{"profile_id":" c "}}})",
       "claude", std::nullopt},
      {R"({"default_agent":"claude","agents":{"claude":{"profile_id":"own"},"codex":{"profile_id":" c "}}})",
       "codex", "c"},
      {R"({"default_agent":"claude","default_profile_id":" d ","agents":{"claude":{"profile_id":"own"}}})",
       "claude-code", "d"},
      // A blank record default still counts as naming one; the settings' default then resolves.
      {R"({"default_agent":"","default_profile_id":"d","agents":{"claude":{"profile_id":"own"}}})",
       "claude", "d"},
      // Without a record default the default profile is never used.
      {R"({"default_profile_id":"d","agents":{"claude":{"profile_id":"own"}}})", "claude", "own"},
      {R"({"default_profile_id":"d","agents":{"claude":{"profile_id":"  "}}})", "claude",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The "claude-code" case gets "d" only if the alias is made canonical before it is compared
    // with the resolved default agent.
    EXPECT_EQ(resolve_agent_profile(prefs_of(c.launcher), settings, c.agent), c.profile)
        << c.launcher << " / " << c.agent;
  }
}

TEST(AgentStateResolvers, PerAgentLookupsUseTheCanonicalId) {
  const auto prefs = prefs_of(R"({"agents":{
      "claude":{"workspace":"/w/claude","executable":{"path":"/bin/claude"},
                "launch_args":{"terminal":["--a"," b "],"acp":["--x"]}},
      "Codex":{"profile_id":"p","workspace":"/w/codex"},
      "zed":{"workspace":"","executable":{"path":""}}}})");
  const auto settings = settings_with({"claude"});

  for (const char* name : {"claude", "claude-code", "  CLAUDE "}) {
    EXPECT_EQ(agent_workspace(prefs, settings, name), "/w/claude") << name;
    // Must be an ASSERT: the next line dereferences the optional, so the test has to stop here
    // when it is empty.
    ASSERT_TRUE(executable_preference(prefs, name).has_value()) << name;
    // The JSON gives only a path, so this label is supplied rather than stored.
    EXPECT_EQ(executable_preference(prefs, name)->source_label, "Manual path");
    // Arguments are not trimmed: " b " keeps both spaces.
    EXPECT_EQ(terminal_launch_args(prefs, name), (std::vector<std::string>{"--a", " b "}));
    EXPECT_EQ(acp_launch_args(prefs, name), std::vector<std::string>{"--x"});
  }
  // Stored under a capitalised key: never found, neither as Codex nor as codex.
  for (const char* name : {"Codex", "codex"}) {
    EXPECT_EQ(agent_profile_preference(prefs, name), std::nullopt) << name;
    EXPECT_EQ(agent_workspace(prefs, settings, name), "/default/ws") << name;
  }
  // An unknown name is looked up as given; an empty workspace or path counts as none.
  EXPECT_EQ(agent_workspace(prefs, settings, "zed"), "/default/ws");
  EXPECT_EQ(executable_preference(prefs, "zed"), std::nullopt);
  EXPECT_TRUE(terminal_launch_args(prefs, " zed").empty());
}

}  // namespace
}  // namespace qb::agents::preferences
