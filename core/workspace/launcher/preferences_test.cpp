/*
 * Runs the launcher preference changes against a temporary data directory and checks what they
 * return and what they leave on disk. Tests seed settings.json or a stored profile through the
 * fixture, call one or more change functions, and read the result. A successful change returns the
 * whole launcher view, so its effect shows without a second load; a failed one carries a kind and
 * a message. Changes within one test build on each other through the stored files, so the order of
 * calls matters.
 */
#include "core/workspace/launcher/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config/paths.h"
#include "core/config/settings_test_support.h"
#include "core/json/parse.h"
#include "core/profiles/profile_files.h"
#include "core/profiles/profile_test_support.h"
#include "core/resources/agents.h"
#include "core/testing/expected.h"
#include "core/testing/files.h"

namespace qb::workspace::launcher {
namespace {

using qb::testing::ErrorIs;
using qb::testing::ErrorText;
using qb::testing::HasValue;
using Kind = PreferencesError::Kind;

namespace stdfs = std::filesystem;

profiles::ProfileDef anthropic_profile(std::string id) {
  return profiles::testing::anthropic_profile(std::move(id), "Anthropic", "sk-x");
}

class LauncherPrefs : public config::testing::TempDataDirTest {
 protected:
  void save(const profiles::ProfileDef& p) { profiles::testing::store_profile(p); }
  // Returns the raw text, so a comparison also notices a rewrite that leaves the JSON values
  // equal.
  std::string settings_text() const { return qb::testing::read_file(root() / "settings.json"); }
  std::string view_json(const LauncherPreferencesResponse& view) const {
    return json::write_record_compact(view);
  }
};

TEST_F(LauncherPrefs, DocumentWithoutSettings) {
  std::string enabled;
  // Built from the catalog, in catalog order, so that a new agent does not break the expected
  // text. Ids x and y would give "x","y".
  for (const auto& def : resources::agent_defs()) {
    enabled += (enabled.empty() ? "\"" : ",\"") + def.id + "\"";
  }
  // With no settings file the view is still complete: claude is both selected and default, every
  // catalog agent is enabled, and the missing default profile is written as null instead of being
  // left out.
  EXPECT_EQ(view_json(preferences_view()),
            R"({"selectedAgent":"claude","defaultAgent":"claude","defaultProfileId":null,)"
            R"("enabledAgents":[)" +
                enabled +
                R"(],"agentPreferences":{},"localAgentApiEnabled":false,)"
                R"("localAgentApiAgents":[],"profileConnections":{}})");
}

TEST_F(LauncherPrefs, RefusalsWriteNothing) {
  save(anthropic_profile("anth"));
  write_settings(R"({"workspaces": []})");
  const std::string before = settings_text();
  // A regular file gives the workspace case a path that exists but is no directory.
  qb::testing::write_file(root() / "a-file", "x");
  struct Case {
    std::function<PrefsResult()> call;
    PreferencesError want;
  };
  // The canonical form is both passed in and expected back, so a symbolic link in the temporary
  // path cannot make the message differ.
  const std::string file = (stdfs::canonical(root()) / "a-file").string();
  // The texts also pin down what is trimmed: ' Nope ' is quoted as given, while ' gone ' is
  // reported as 'gone'. A malformed profile id is Failed, a well-formed unknown one is
  // ProfileNotFound.
  const Case cases[] = {
      {[] { return change_selected_agent(" Nope "); }, {Kind::Refused, "unknown agent: ' Nope '"}},
      {[] { return change_agent_profile("claude", " gone "); },
       {Kind::ProfileNotFound, "profile 'gone' not found"}},
      {[] { return change_default_agent("codex", "anth"); },
       {Kind::Refused, "profile 'anth' cannot launch 'codex'"}},
      {[&] { return change_agent_workspace("claude", file); },
       {Kind::Refused, "workspace does not exist or is not a directory: " + file}},
      {[] { return change_local_agent_api_agent("nope", true); },
       {Kind::Refused, "unknown agent: 'nope'"}},
      {[] { return change_profile_connection("Bad Id", "claude", {}); },
       {Kind::Failed, "invalid profile id 'Bad Id'"}},
      {[] { return change_profile_connection("nobody", "claude", {}); },
       {Kind::ProfileNotFound, "profile 'nobody' not found"}},
      {[] {
         // The profile is stored and the agent is known, so the api type alone can cause this
         // refusal.
         profiles::ProfileConnectionPreference pref;
         pref.selected_api_type = "gemini";
         return change_profile_connection("anth", "claude", pref);
       },
       {Kind::Refused, "claude does not support api kind 'gemini'"}},
  };
  const std::string profile_before = qb::testing::read_file(profiles::profile_path("anth"));
  for (const Case& c : cases) {
    auto got = c.call();
    EXPECT_THAT(got, ErrorIs(c.want.kind()));
    EXPECT_THAT(got, ErrorText(c.want.message()));
  }
  // Both files are compared once, after all the calls, so a mismatch says that some case wrote but
  // not which one.
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(qb::testing::read_file(profiles::profile_path("anth")), profile_before);
}

TEST_F(LauncherPrefs, AgentEntriesAreKeptUnderCatalogIdsAndDroppedWhenEmpty) {
  save(anthropic_profile("anth"));
  // The agent name is trimmed, lowercased and resolved from claude-code to the catalog id claude,
  // the key read below.
  auto profiled = change_agent_profile(" Claude-Code ", "  anth ");
  ASSERT_THAT(profiled, HasValue());
  EXPECT_EQ(profiled->agent_preferences.at("claude").profile_id, "anth");

  // The first list is for the terminal. Its first argument is trimmed and the two blank ones are
  // dropped; the empty second list does not appear in the JSON. The profile set before must
  // survive, since this change touches only the arguments.
  auto args = change_agent_launch_args("claude", {{"  --verbose ", "", "   "}, {}});
  ASSERT_THAT(args, HasValue());
  EXPECT_EQ(json::write_record_compact(args->agent_preferences.at("claude")),
            R"({"profileId":"anth","launchArgs":{"terminal":["--verbose"]}})");

  // A blank profile id clears the profile. The entry disappears only when nothing is left in it,
  // so both the profile and the arguments are cleared before the check.
  ASSERT_TRUE(change_agent_profile("claude", "   ").has_value());
  auto cleared = change_agent_launch_args("claude", {});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->agent_preferences.contains("claude"));

  // A default agent without a profile shows no default profile, whatever its own entry holds.
  ASSERT_TRUE(change_agent_profile("codex", std::nullopt).has_value());
  auto chosen = change_default_agent("codex", std::nullopt);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->default_agent, "codex");
  EXPECT_EQ(chosen->default_profile_id, std::nullopt);

  // A relative or empty workspace is stored as the absolute canonical folder.
  const stdfs::path before = stdfs::current_path();
  stdfs::create_directories(root() / "ws");
  stdfs::current_path(root());
  auto relative = change_agent_workspace("codex", "ws");
  auto empty = change_agent_workspace("pi", "");
  // The current directory belongs to the whole process. It is restored before the first assertion,
  // because a failing ASSERT returns at once and would leave later tests running inside this
  // temporary folder.
  stdfs::current_path(before);
  ASSERT_THAT(relative, HasValue());
  EXPECT_EQ(relative->agent_preferences.at("codex").workspace, stdfs::canonical(root() / "ws"));
  ASSERT_THAT(empty, HasValue());
  EXPECT_EQ(empty->agent_preferences.at("pi").workspace, stdfs::canonical(root()).string());
}

TEST_F(LauncherPrefs, LocalAgentApiListIsCleanedOnEveryChange) {
  // Switching off with nothing stored still writes the section, without an agents list.
  auto off = change_local_agent_api(false);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(json::parse(settings_text()).value()["local_agent_api"],
            json::parse(R"({"enabled":false})").value());

  // The seed mixes a number, an empty string, a padded name and unsorted names. Adding one agent
  // cleans them all: 3 and "" go, " zeta " is trimmed, the alias becomes claude, and the list is
  // sorted.
  write_settings(R"({"local_agent_api":{"enabled":true,"agents":[3,"",
      " zeta ","codex","alpha"],"port":9}})");
  auto on = change_local_agent_api_agent(" CLAUDE-CODE ", true);
  ASSERT_THAT(on, HasValue());
  EXPECT_EQ(on->local_agent_api_agents,
            (std::vector<std::string>{"alpha", "claude", "codex", "zeta"}));
  EXPECT_TRUE(on->local_agent_api_enabled);
  // Enabling an agent twice must not list it twice; the list checked after the next change shows
  // this.
  ASSERT_TRUE(change_local_agent_api_agent("claude", true).has_value());
  auto off_again = change_local_agent_api_agent("codex", false);
  ASSERT_TRUE(off_again.has_value());
  EXPECT_EQ(off_again->local_agent_api_agents,
            (std::vector<std::string>{"alpha", "claude", "zeta"}));
  // The view does not show this key, yet it outlives three changes, so a change has to edit the
  // section and not rebuild it.
  EXPECT_EQ(json::parse(settings_text()).value()["local_agent_api"]["port"], 9);
}

TEST_F(LauncherPrefs, ProfileConnectionIsStoredAndShown) {
  save(anthropic_profile("anth"));
  profiles::ProfileConnectionPreference pref;
  pref.selected_api_type = "anthropic";
  auto stored = change_profile_connection("anth", "claude-code", pref);
  ASSERT_THAT(stored, HasValue());
  ASSERT_TRUE(stored->profile_connections.contains("anth"));
  // The connection is keyed by profile id and then by catalog agent id, although the call used the
  // alias.
  EXPECT_EQ(stored->profile_connections.at("anth").at("claude").selected_api_type, "anthropic");
}

TEST_F(LauncherPrefs, SettingsThatAreNoObjectFailEveryChange) {
  // An array is valid JSON, so parsing succeeds and the failure comes from the shape. The agent is
  // a known one, which rules out a refusal, and the file must stay as it was.
  write_settings("[1]");
  auto got = change_selected_agent("codex");
  EXPECT_THAT(got, ErrorIs(Kind::Failed));
  EXPECT_THAT(got, ErrorText(config::settings_path().string() + " must contain a JSON object"));
  EXPECT_EQ(settings_text(), "[1]");
}

}  // namespace
}  // namespace qb::workspace::launcher
