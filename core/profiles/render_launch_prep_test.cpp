/*
 * Checks launch preparation from the saved profile to the final environment, and the bridge
 * renderer by direct calls. One sample profile with two enabled API kinds serves throughout; tests
 * alter copies of it to reach a given refusal. Tests of prepare_agent_launch must save the profile
 * first, since it loads by id, while the render functions take the profile object itself. Bridge
 * tests must first write an auth file, which supplies the port and token they expect in the
 * output.
 */
#include "core/profiles/render_launch_prep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "core/auth/auth.h"
#include "core/config/settings_test_support.h"
#include "core/platform/files.h"
#include "core/profiles/bridge_launch.h"
#include "core/profiles/profile_files.h"

namespace qb::profiles::render {
namespace {

// The two kinds carry different models and addresses, so a result shows which config was used:
// "claude-x" comes from "anthropic", "gpt-x" from "openai-chat".
ProfileDef custom_profile() {
  ProfileDef p;
  p.id = "team";
  p.label = "Team";
  p.provider = "custom";
  p.auth_mode = AuthMode::ApiKey;
  p.credentials["api_key"] = "sk-secret";
  p.api_configs["anthropic"].enabled = true;
  p.api_configs["anthropic"].base_url = "https://api.example.test";
  p.api_configs["anthropic"].model = "claude-x";
  p.api_configs["openai-chat"].enabled = true;
  p.api_configs["openai-chat"].base_url = "https://chat.example.test";
  p.api_configs["openai-chat"].model = "gpt-x";
  return p;
}

class LaunchPrep : public config::testing::TempDataDirTest {
 protected:
  // A failed ASSERT leaves only this helper; the calling test goes on.
  void save(const ProfileDef& p) {
    ASSERT_TRUE(write_profile_file(profile_path(p.id), p.to_pretty_json()).has_value());
  }
  // The port 12358 comes back in the bridge addresses the tests below expect.
  void write_bridge_token(std::string_view token) {
    ASSERT_TRUE(auth::write_auth_file(12358, "main", "mcp", token, "agent").has_value());
  }
};

TEST_F(LaunchPrep, ParseLaunchTarget) {
  for (std::string_view ok : {"pi", "codex", "claude", "gemini", "opencode", "qb-agent",
                              "codex-desktop", "claude-desktop"}) {
    EXPECT_TRUE(parse_launch_target(ok).has_value()) << ok;
  }
  // Covers the empty text, a wrong case, a leading space and an unknown name; none is corrected
  // into a valid target.
  for (std::string_view bad : {"", "Claude", " claude", "kiro"}) {
    EXPECT_EQ(parse_launch_target(bad).error(),
              "unsupported launch target: '" + std::string(bad) + "'");
  }
}

TEST_F(LaunchPrep, RefusalsNameProfileAgentAndKind) {
  ProfileDef p = custom_profile();
  // With this kind disabled, the opencode case below gets past the provider and agent checks and
  // fails on the profile's own config.
  p.api_configs["openai-chat"].enabled = false;
  save(p);
  struct Case {
    std::string_view profile, agent;
    std::string want;
  };
  const Case cases[] = {
      {"Team", "claude", "profile 'Team' not found"},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       "claude",
       "profile 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' not found"},
      {"missing", "claude", "profile 'missing' not found"},
      {"team", "kiro", "profile 'team' cannot launch agent 'kiro'"},
  };
  for (const Case& c : cases) {
    auto r = prepare_agent_launch(c.profile, c.agent);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The provider is known here, so the wrongly cased agent name is what fails, at the check of
  // supported kinds.
  EXPECT_EQ(render_direct_launch(p, "Claude", "anthropic").error().message(),
            "launch target 'Claude' does not support api kind 'anthropic'");
  EXPECT_EQ(render_direct_launch(p, "opencode", "openai-chat").error().message(),
            "profile 'team' cannot launch 'opencode' with api kind 'openai-chat'");
  // The agent and kind are a valid pair, which leaves the provider lookup as the only reason to
  // fail.
  p.provider = "nope";
  EXPECT_EQ(render_direct_launch(p, "claude", "anthropic").error().message(),
            "unknown provider 'nope'");
}

TEST_F(LaunchPrep, DirectLaunchEndsWithLaunchVariablesAndFreshLaunchId) {
  ProfileDef p = custom_profile();
  save(p);
  auto first = prepare_agent_launch("team", "claude");
  ASSERT_TRUE(first.has_value()) << first.error().chained();
  auto second = prepare_agent_launch("team", "claude");
  ASSERT_TRUE(second.has_value());
  const auto& env = first->env;
  ASSERT_GE(env.size(), 3u);
  const auto n = env.size();
  EXPECT_EQ(env[n - 3].first, "QUILLBAY_LAUNCH_ID");
  // A hyphenated UUID has 32 hex digits and 4 hyphens, 36 characters. The version digit follows 8
  // digits, a hyphen, 4 digits and a hyphen, so it sits at index 14, and 4 marks a random UUID.
  EXPECT_EQ(env[n - 3].second.size(), 36u);
  EXPECT_EQ(env[n - 3].second[14], '4');
  EXPECT_EQ(env[n - 2], (std::pair<std::string, std::string>{"QUILLBAY_PROFILE_ID", "team"}));
  EXPECT_EQ(env[n - 1], (std::pair<std::string, std::string>{"QUILLBAY_LAUNCH_TARGET", "claude"}));
  EXPECT_EQ(std::ranges::count(env, std::string("QUILLBAY_PROFILE_ID"),
                               &std::pair<std::string, std::string>::first),
            1);
  EXPECT_NE(first->env[n - 3], second->env[n - 3]);
  // Takes a copy and drops the third entry from the end, the launch id. What is left must be equal
  // in both launches, which shows that the id is the only part that changes.
  auto without_id = [](EnvList e) {
    e.erase(e.end() - 3);
    return e;
  };
  EXPECT_EQ(without_id(first->env), without_id(second->env));
  EXPECT_EQ(first->args, second->args);
}

TEST_F(LaunchPrep, NoRandomBytesNoLaunch) {
  save(custom_profile());
  // Stands in for the system's random source while this object lives, here until the end of the
  // test.
  platform::testing::FailingRandomBytes failing(std::error_code(EIO, std::system_category()));
  auto r = prepare_agent_launch("team", "claude");
  ASSERT_FALSE(r.has_value());
  // chained() adds the system error to the message; EIO is number 5.
  EXPECT_EQ(r.error().chained(),
            "failed to generate random bytes: Input/output error (os error 5)");
}

TEST_F(LaunchPrep, PushProfileEnvKeepsOneNormalisedEntry) {
  EnvList env{{"QUILLBAY_PROFILE_ID", "old"}, {"A", "1"}, {"QUILLBAY_PROFILE_ID", "x"}};
  // The normalised form of " Default " is "direct", so the result proves that the id was not
  // stored as given. Both old entries go, and the new one lands after "A".
  push_profile_env(env, " Default ");
  EXPECT_EQ(env, (EnvList{{"A", "1"}, {"QUILLBAY_PROFILE_ID", "direct"}}));
}

TEST_F(LaunchPrep, BridgeLaunchForClaudeAndItsRefusals) {
  const ProfileDef p = custom_profile();
  // The padding must not reach the environment, where "bridge-token" is expected without spaces.
  write_bridge_token("  bridge-token ");
  // The agent speaks "anthropic" to the bridge, while the profile is used through "openai-chat".
  // That is why the model is "gpt-x" and why the address names the profile, the agent with its
  // kind, and then the target.
  auto r = bridge_launch::render_bridge_launch(p, "claude", "anthropic", "openai-chat", {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->env, (EnvList{
                        {"ANTHROPIC_API_KEY", "bridge-token"},
                        {"ANTHROPIC_AUTH_TOKEN", "bridge-token"},
                        {"ANTHROPIC_BASE_URL",
                         "http://127.0.0.1:12358/qb/local-api/team/claude-anthropic/openai-chat"},
                        {"ANTHROPIC_MODEL", "gpt-x"},
                        {"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1"},
                        {"ANTHROPIC_CUSTOM_MODEL_OPTION", "gpt-x"},
                        {"ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", "gpt-x"},
                        {"ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION", "Custom gpt-x"},
                    }));
  EXPECT_TRUE(r->args.empty());
  EXPECT_TRUE(r->settings_files.empty());

  struct Case {
    std::function<void(ProfileDef&)> change;
    std::string agent, target;
    std::vector<bridge_launch::BridgeModelEntry> entries;
    std::string want;
  };
  // Each case names the change that triggers it. The two "qb-agent" cases also fix an order: with
  // a blank key the credential is reported, with a filled one the missing wiring, so the key is
  // checked first.
  const Case cases[] = {
      {[](ProfileDef&) {},
       "qb-agent",
       "openai-chat",
       {},
       "bridge launch is not wired for 'qb-agent'"},
      {[](ProfileDef& q) { q.api_configs["openai-chat"].enabled = false; },
       "claude",
       "openai-chat",
       {},
       "profile 'team' does not expose bridge target 'openai-chat'"},
      {[](ProfileDef& q) { q.api_configs["openai-chat"].endpoint_id = "eu"; },
       "claude",
       "openai-chat",
       {},
       "provider 'custom' does not expose bridge target 'openai-chat' endpoint_id 'eu'"},
      {[](ProfileDef& q) { q.credentials["api_key"] = " "; },
       "qb-agent",
       "openai-chat",
       {},
       "profile 'team' has no api_key credential"},
      {[](ProfileDef& q) { q.api_configs["openai-chat"].model = ""; },
       "claude",
       "openai-chat",
       {{"up", "m", {}}},
       "profile 'team' has no model configured for bridge target 'openai-chat'"},
      {[](ProfileDef&) {},
       "claude",
       "openai-chat",
       {{" ", "m", {}}, {"up", "", {}}},
       "profile 'team' has no models configured for bridge target 'openai-chat'"},
  };
  for (const Case& c : cases) {
    // A fresh profile per case keeps one change from leaking into the next.
    ProfileDef q = custom_profile();
    c.change(q);
    auto got = bridge_launch::render_bridge_launch(q, c.agent, "anthropic", c.target, c.entries);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }

  // Overwrites the token with blanks, which counts the same as having none.
  write_bridge_token("   ");
  EXPECT_EQ(bridge_launch::render_bridge_launch(p, "claude", "anthropic", "openai-chat", {})
                .error()
                .message(),
            "local API bridge auth token is unavailable; restart Quillbay");
}

TEST_F(LaunchPrep, BridgeLaunchOpencodeAndCodex) {
  const ProfileDef p = custom_profile();
  write_bridge_token("tok");
  // The second field of each entry, trimmed, is the name the agent sees: "fast" and "big" appear
  // in the file, "gpt-x" and "gpt-y" do not. The entry for "gpt-x", the target config's model,
  // gives the default "custom/fast".
  auto oc = bridge_launch::render_bridge_launch(
      p, "opencode", "anthropic", "openai-chat",
      std::vector<bridge_launch::BridgeModelEntry>{{"gpt-x", " fast ", {}}, {"gpt-y", "big", {}}});
  ASSERT_TRUE(oc.has_value()) << oc.error().message();
  ASSERT_EQ(oc->settings_files.size(), 1u);
  // The text is compared exactly, so key order and indentation count. The key is written as a
  // reference to an environment variable, and the token itself appears only in env.
  EXPECT_EQ(oc->settings_files[0].contents,
            "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"model\": "
            "\"custom/fast\",\n  \"provider\": {\n    \"custom\": {\n      \"npm\": "
            "\"@ai-sdk/anthropic\",\n      \"name\": \"Custom\",\n      \"options\": {\n        "
            "\"baseURL\": "
            "\"http://127.0.0.1:12358/qb/local-api/team/opencode-anthropic/openai-chat\",\n     "
            "   \"apiKey\": \"{env:QUILLBAY_OPENCODE_API_KEY}\",\n        \"setCacheKey\": "
            "true\n      },\n      \"models\": {\n        \"fast\": {\n          \"name\": "
            "\"fast\"\n        },\n        \"big\": {\n          \"name\": \"big\"\n        }\n   "
            "   }\n    }\n  }\n}");
  EXPECT_EQ(oc->env, (EnvList{{"QUILLBAY_OPENCODE_API_KEY", "tok"}}));
  EXPECT_EQ(oc->state_file_env, (StateFileEnv{"OPENCODE_CONFIG", "opencode.json"}));

  auto codex =
      bridge_launch::render_bridge_launch(p, "codex-desktop", "openai-responses", "anthropic", {});
  ASSERT_TRUE(codex.has_value()) << codex.error().message();
  ASSERT_GE(codex->args.size(), 2u);
  EXPECT_EQ(codex->args[0], "-c");
  EXPECT_EQ(codex->args[1], "model='claude-x'");
  EXPECT_NE(std::ranges::find(codex->args,
                              "model_providers.custom.base_url='http://127.0.0.1:12358/qb/"
                              "local-api/team/codex-desktop-openai-responses/anthropic/v1'"),
            codex->args.end());
  EXPECT_EQ(codex->env, (EnvList{{"OPENAI_API_KEY", "tok"}}));
  // Command-line arguments can be seen in process listings, so the token may travel in env but
  // must not occur in an argument, not even as part of one.
  for (const auto& a : codex->args) EXPECT_EQ(a.find("tok"), std::string::npos);
}

}  // namespace
}  // namespace qb::profiles::render
