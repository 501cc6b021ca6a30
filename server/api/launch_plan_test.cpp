/*
 * Checks the planner through its two public functions, plan_agent_launch and masked_for_display,
 * against a temporary data directory. Each test stores the profile or settings it needs first,
 * then plans and compares the command, arguments, environment and title. Plans are dry unless a
 * test passes SettingsFiles::Write, which lets the tests tell a shown plan from a real launch by
 * looking for files under profile-state.
 */
#include "server/api/launch_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/auth/auth.h"
#include "core/config/settings_test_support.h"
#include "core/profiles/profile_files.h"
#include "core/profiles/profile_test_support.h"
#include "core/testing/expected.h"

namespace qb::server::api::launch_plan {
namespace {

using qb::testing::HasValue;

namespace stdfs = std::filesystem;

// The id "team" also names the profile's state directory, and the key text is distinctive so that
// a plain substring search can detect a leak.
profiles::ProfileDef team_profile() {
  return ::qb::profiles::testing::anthropic_profile("team", "Team Anthropic",
                                                    "sk-team-secret-value");
}

// Keeps order and duplicates, since several tests check where an entry stands and how often it
// occurs.
std::vector<std::string> env_keys(const LauncherPlanResponse& plan) {
  std::vector<std::string> keys;
  for (const auto& e : plan.env) keys.push_back(e.key);
  return keys;
}

// Returns the first match. An absent name gives nullopt, which differs from an entry set to an
// empty string.
std::optional<std::string> env_value(const LauncherPlanResponse& plan, std::string_view key) {
  for (const auto& e : plan.env) {
    if (e.key == key) return e.value;
  }
  return std::nullopt;
}

// Gives every test its own data directory and a plan helper that defaults to writing nothing, so a
// test has to ask for file output.
class LaunchPlanner : public config::testing::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    // No dashboard program is found unless a test names one.
    env_.set("QUILLBAY_QB_TUI_BIN", (root() / "no-such-qb_tui").string());
  }
  void save(const profiles::ProfileDef& p) { ::qb::profiles::testing::store_profile(p); }
  std::expected<AgentLaunchPlan, ApiError> plan(AgentLaunchRequest request,
                                                SettingsFiles files = SettingsFiles::Skip) {
    return plan_agent_launch(std::move(request), files);
  }
};

// Runs each refusal through the planner and compares status and text together, so a change in the
// order of checks shows up as a different error.
TEST_F(LaunchPlanner, Refusals) {
  save(team_profile());
  struct Case {
    AgentLaunchRequest request;
    ApiError want;
  };
  const Case cases[] = {
      {{.agent = " Nope "}, {400, "unknown agent: ' Nope '"}},
      {{.agent = "kiro", .resume_session_id = "s1"},
       {400, "resume launch is not supported for agent 'kiro'"}},
      // The profile is looked up before the launch target is required.
      {{.profile_id = "missing"}, {404, "profile 'missing' not found"}},
      {{.profile_id = "team"}, {400, "launchTarget is required for profile launch plans"}},
      // Launch targets are exact: an alias is not one.
      {{.profile_id = "team", .launch_target = "claude-code"},
       {400, "unsupported launch target: 'claude-code'"}},
      {{.profile_id = "team", .launch_target = "codex"},
       {400, "profile 'team' cannot launch 'codex'"}},
  };
  for (const Case& c : cases) {
    auto got = plan(c.request);
    // Stops the test on an unexpected success, because reading error() from a result that holds a
    // value is undefined.
    ASSERT_FALSE(got.has_value()) << c.want.text;
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST_F(LaunchPlanner, AgentWithoutProfile) {
  // Selects codex and stores one terminal argument, so the plans below show both the default agent
  // and the merging of arguments.
  write_settings(R"({"launcher":{"selected_agent":"codex","agents":{"codex":{
      "launch_args":{"terminal":["--full-auto"]}}}}})");
  // Nothing given: the selected agent, titled as a direct launch, its id as launch target.
  auto fresh = plan({});
  ASSERT_THAT(fresh, HasValue());
  EXPECT_EQ(fresh->plan.agent_id, "codex");
  EXPECT_EQ(fresh->plan.launch_target, "codex");
  EXPECT_EQ(fresh->plan.profile_id, std::nullopt);
  EXPECT_EQ(fresh->plan.command, "codex");
  // The first two arguments come from the catalog and the last from the settings written above.
  EXPECT_EQ(fresh->plan.args,
            (std::vector<std::string>{"-c", "check_for_update_on_startup=false", "--full-auto"}));
  EXPECT_EQ(fresh->plan.display.title, "Codex CLI (direct)");
  // A hyphenated UUID has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(fresh->plan.launch_id.size(), 36u);

  // A resume puts the resume arguments after the defaults and the stored ones; the title stays.
  auto resumed = plan({.agent = "codex", .resume_session_id = "it's a b"});
  ASSERT_TRUE(resumed.has_value());
  // The session id holds a quote and spaces and must stay one unquoted argument, since the plan
  // carries a list and not a shell line.
  EXPECT_EQ(resumed->plan.args, (std::vector<std::string>{"-c", "check_for_update_on_startup=false",
                                                          "--full-auto", "resume", "it's a b"}));
  EXPECT_EQ(resumed->plan.resume_session_id, "it's a b");
  EXPECT_EQ(resumed->plan.display.title, "Codex CLI (direct)");

  // An alias names its catalog agent; the catalog environment comes in its order.
  auto claude = plan({.agent = "Claude-Code", .launch_target = "elsewhere"});
  ASSERT_TRUE(claude.has_value());
  EXPECT_EQ(claude->plan.agent_id, "claude");
  // Without a profile the launch target is free text, so an unknown one is kept as given.
  EXPECT_EQ(claude->plan.launch_target, "elsewhere");
  EXPECT_EQ(env_keys(claude->plan),
            (std::vector<std::string>{"DISABLE_AUTOUPDATER", "DISABLE_UPDATES"}));
  // Two identical requests must still get different launch ids.
  EXPECT_NE(fresh->plan.launch_id, plan({})->plan.launch_id);
}

// Plans the same agent fresh and resumed: the stored path appears in the first, while the second
// falls back to the catalog's command.
TEST_F(LaunchPlanner, StoredExecutableServesFreshLaunchesOnly) {
  write_settings(
      R"({"launcher":{"agents":{"codex":{"executable":{"path":"/opt/my tools/codex"}}}}})");
  EXPECT_EQ(plan({.agent = "codex"})->plan.command, "/opt/my tools/codex");
  EXPECT_EQ(plan({.agent = "codex", .resume_session_id = "s"})->plan.command, "codex");
}

TEST_F(LaunchPlanner, BuiltInAgentRunsTheDashboard) {
  save(team_profile());
  // A session id is given so that both the resume title and the extra environment entry are
  // covered.
  auto direct = plan({.agent = "qb-agent", .resume_session_id = "s9"});
  ASSERT_THAT(direct, HasValue());
  // The fallback from the catalog, because SetUp made the dashboard program impossible to find.
  EXPECT_EQ(direct->plan.command, "qb tui");
  EXPECT_TRUE(direct->plan.args.empty());
  EXPECT_FALSE(direct->plan.native_execution);
  EXPECT_EQ(direct->plan.display.title, "Quillbay Agent (resume)");
  // An exact list, so it also proves that no profile id is set when no profile was asked for.
  EXPECT_EQ(env_keys(direct->plan),
            (std::vector<std::string>{"QUILLBAY_LAUNCH_ID", "QUILLBAY_LAUNCH_TARGET",
                                      "QUILLBAY_SESSION_ID"}));

  const stdfs::path tui = root() / "bin dir" / "qb_tui";
  // The file has to exist before the variable points at it. Its directory name contains a space,
  // which must reach the command unquoted.
  qb::testing::write_file(tui, "#!/bin/sh\n");
  env_.set("QUILLBAY_QB_TUI_BIN", tui.string());
  auto with_profile = plan({.profile_id = "team", .launch_target = "qb-agent"});
  ASSERT_THAT(with_profile, HasValue());
  EXPECT_EQ(with_profile->plan.command, tui.string());
  EXPECT_EQ(with_profile->plan.display.title, "Team Anthropic");
  EXPECT_EQ(env_value(with_profile->plan, "QUILLBAY_PROFILE_ID"), "team");
  // The dashboard plan renders nothing, so no profile state is written.
  EXPECT_FALSE(stdfs::exists(root() / "profile-state" / "team"));
}

// Follows one dry profile plan from its environment to its masked form, checking that launch
// variables are unique and that the key leaves only in the unmasked plan.
TEST_F(LaunchPlanner, ProfileLaunchEnvironmentAndSecrets) {
  save(team_profile());
  auto planned = plan({.profile_id = "team", .launch_target = "claude"});
  ASSERT_THAT(planned, HasValue());
  const LauncherPlanResponse& p = planned->plan;
  EXPECT_EQ(p.profile_id, "team");
  EXPECT_EQ(p.display.title, "Team Anthropic");
  // The count catches a rendered or catalog entry being added beside the planner's own.
  EXPECT_EQ(std::ranges::count(env_keys(p), "QUILLBAY_LAUNCH_ID"), 1);
  EXPECT_EQ(env_value(p, "QUILLBAY_LAUNCH_ID"), p.launch_id);
  EXPECT_EQ(env_value(p, "QUILLBAY_LAUNCH_TARGET"), "claude");
  // The catalog's entries come last and only once.
  EXPECT_EQ(std::ranges::count(env_keys(p), "DISABLE_AUTOUPDATER"), 1);
  // A dry plan writes no file.
  EXPECT_FALSE(stdfs::exists(root() / "profile-state" / "team"));

  // Shown to a client, the key is masked wherever it appears; the launch keeps it.
  std::string raw;
  for (const auto& e : p.env) raw += e.value + "\n";
  // Makes the checks below meaningful: if the key were not in the plan at all, finding none after
  // masking would prove nothing.
  ASSERT_NE(raw.find("sk-team-secret-value"), std::string::npos);
  const LauncherPlanResponse shown = masked_for_display(*planned);
  for (const auto& e : shown.env) {
    EXPECT_EQ(e.value.find("sk-team-secret-value"), std::string::npos) << e.key;
  }
  for (const auto& a : shown.args) EXPECT_EQ(a.find("sk-team-secret-value"), std::string::npos);
  // Ordinary values must pass through masking unchanged.
  EXPECT_EQ(env_value(shown, "QUILLBAY_LAUNCH_ID"), p.launch_id);
}

// Sets up a profile whose claude connection goes through a bridge, then checks that the proxy
// variables form one unbroken block with fixed values.
TEST_F(LaunchPlanner, BridgedProfileLaunchEndsWithNoProxyBlock) {
  // Written before planning, with the token text that the last loop searches for.
  ASSERT_TRUE(auth::write_auth_file(12358, "main", "mcp", "bridge-token-value", "agent"));
  profiles::ProfileDef p = team_profile();
  // With the anthropic configuration off and openai-chat on, claude can be served only through the
  // bridge configured below.
  p.api_configs["anthropic"].enabled = false;
  p.api_configs["openai-chat"].enabled = true;
  p.api_configs["openai-chat"].base_url = "https://chat.example.test";
  p.api_configs["openai-chat"].model = "gpt-x";
  auto& pref = p.connections["claude"];
  pref.selected_api_type = "anthropic";
  pref.bridge["anthropic"].enabled = true;
  pref.bridge["anthropic"].target_api_type = "openai-chat";
  save(p);
  auto planned = plan({.profile_id = "team", .launch_target = "claude"}, SettingsFiles::Write);
  ASSERT_THAT(planned, HasValue());
  const auto keys = env_keys(planned->plan);
  const std::vector<std::string> proxy_block{"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                             "http_proxy", "https_proxy", "all_proxy",
                                             "NO_PROXY",   "no_proxy"};
  // Searches for the names as a contiguous run, so both their order and the absence of anything
  // between them are checked.
  auto at = std::ranges::search(keys, proxy_block);
  ASSERT_FALSE(at.empty());
  // Proxy names from the profile must have been removed, not merely followed by new entries.
  for (const auto& name : proxy_block) EXPECT_EQ(std::ranges::count(keys, name), 1) << name;
  EXPECT_EQ(env_value(planned->plan, "NO_PROXY"), "localhost,127.0.0.1,::1,0.0.0.0,127.0.0.0/8");
  // Compared with an empty string, not nullopt: the entry has to be present.
  EXPECT_EQ(env_value(planned->plan, "HTTPS_PROXY"), "");
  // The bridge token never shows in a plan answer.
  const auto shown = masked_for_display(*planned);
  for (const auto& e : shown.env) {
    EXPECT_EQ(e.value.find("bridge-token-value"), std::string::npos) << e.key;
  }
}

// Plans the same launch twice, dry and then real. Both must name the same file, and only the
// second may create it.
TEST_F(LaunchPlanner, OnlyALaunchWritesTheRenderedFiles) {
  save(team_profile());
  const stdfs::path config = root() / "profile-state" / "team" / "opencode.json";
  auto shown = plan({.profile_id = "team", .launch_target = "opencode"}, SettingsFiles::Skip);
  ASSERT_THAT(shown, HasValue());
  EXPECT_EQ(env_value(shown->plan, "OPENCODE_CONFIG"), config.string());
  // Checks the directory rather than the file, so a dry plan that merely created the folder would
  // fail too.
  EXPECT_FALSE(stdfs::exists(config.parent_path()));

  auto launched = plan({.profile_id = "team", .launch_target = "opencode"}, SettingsFiles::Write);
  ASSERT_THAT(launched, HasValue());
  EXPECT_EQ(env_value(launched->plan, "OPENCODE_CONFIG"), config.string());
  ASSERT_TRUE(stdfs::is_regular_file(config));
  // The file can hold the provider key, so only its owner may read and write it (0600). The mask
  // leaves out special bits such as setuid.
  EXPECT_EQ(stdfs::status(config).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

}  // namespace
}  // namespace qb::server::api::launch_plan
