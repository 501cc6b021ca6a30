// Test label: concurrent

#include "core/workspace/manager/route_defaults.h"

#include <gtest/gtest.h>

#include "core/config/paths.h"
#include "core/config/settings_test_support.h"
#include "core/rt/runtime.h"
#include "core/testing/held_file.h"

namespace qb::workspace::manager {
namespace {

namespace stdfs = std::filesystem;

// Fixed values in place of the machine's own: the expected folders below are all built from this
// workspace, and "claude" is the agent when nothing else names one.
config::Settings settings_with(std::vector<std::string> enabled) {
  config::Settings s = config::Settings::defaults();
  s.default_workspace = "/home/u/workspaces";
  s.default_agent = "claude";
  s.enabled_agents = std::move(enabled);
  return s;
}

TEST(RouteDefaults, WebRouteFollowsTheLauncherAndIgnoresChannelSettings) {
  auto settings = settings_with({});
  // Would win for any other channel kind. The expectations below show that a "web" entry changes
  // neither agent nor profile.
  settings.remote_channels["web"] = {"gemini", "p-web"};
  agents::preferences::AgentsPrefsFile prefs;

  auto plain = route_defaults_for("web", settings, prefs);
  EXPECT_EQ(plain.agent_id, "claude");
  EXPECT_EQ(plain.profile_id, std::nullopt);
  EXPECT_EQ(plain.cwd, stdfs::path("/home/u/workspaces"));

  // The launcher preference beats the settings' default agent "claude", and " off " is trimmed and
  // normalised to "direct".
  prefs.default_agent = "codex";
  prefs.default_profile_id = " off ";
  auto chosen = route_defaults_for("web", settings, prefs);
  EXPECT_EQ(chosen.agent_id, "codex");
  EXPECT_EQ(chosen.profile_id, "direct");
}

TEST(RouteDefaults, ChannelAgentCountsOnlyWhenEnabled) {
  const struct {
    std::vector<std::string> enabled;
    std::string agent;
  } cases[] = {
      {{"codex", "claude"}, "claude"},
      {{"codex"}, "codex"},  // not enabled: the default agent instead
      {{}, "claude"},        // an empty list enables every agent
  };
  for (const auto& c : cases) {
    auto settings = settings_with(c.enabled);
    // The default differs from the channel's agent "claude", so the result tells which of the two
    // was used.
    settings.default_agent = "codex";
    settings.remote_channels["wecom"] = {"claude", std::nullopt};
    EXPECT_EQ(route_defaults_for("wecom", settings, {}).agent_id, c.agent)
        << ::testing::PrintToString(c.enabled);
  }
}

TEST(RouteDefaults, ImAndTuiRoutesWorkInTheirOwnFolderUnlessTheAgentHasAWorkspace) {
  auto settings = settings_with({});
  settings.remote_channels["tui"] = {"gemini", std::nullopt};
  agents::preferences::AgentsPrefsFile prefs;

  // Channel folders sit below "im", apart from the default workspace that web chats use directly.
  const stdfs::path im = stdfs::path("/home/u/workspaces") / "im";
  // Slash and backslash are each replaced, so the kind can't add a folder level: "a/b\c" gives
  // "a_b_c".
  EXPECT_EQ(route_defaults_for("a/b\\c", settings, prefs).cwd, im / "a_b_c");
  auto tui = route_defaults_for("tui", settings, prefs);
  EXPECT_EQ(tui.agent_id, "gemini");
  EXPECT_EQ(tui.cwd, im / "tui");
  // Letter case is kept, so "WeCom" and "wecom" name different folders.
  EXPECT_EQ(route_defaults_for("WeCom", settings, prefs).cwd, im / "WeCom");

  prefs.agents["claude"].workspace = std::filesystem::path();  // empty: no preference
  EXPECT_EQ(route_defaults_for("wecom", settings, prefs).cwd, im / "wecom");

  // An agent's own workspace replaces the channel folder, and which one applies follows the
  // resolved agent: web and wecom fall back to claude, while tui is configured for gemini.
  prefs.agents["claude"].workspace = "/src/app";
  prefs.agents["gemini"].workspace = "/src/gem";
  EXPECT_EQ(route_defaults_for("web", settings, prefs).cwd, stdfs::path("/src/app"));
  EXPECT_EQ(route_defaults_for("wecom", settings, prefs).cwd, stdfs::path("/src/app"));
  EXPECT_EQ(route_defaults_for("tui", settings, prefs).cwd, stdfs::path("/src/gem"));
}

TEST(RouteDefaults, ChannelProfileWinsOverTheAgentsLaunchProfile) {
  auto settings = settings_with({});
  agents::preferences::AgentsPrefsFile prefs;
  // Neither the channel nor the agent names a profile, so the result is absent, not "direct".
  EXPECT_EQ(route_profile("wecom", "claude", settings, prefs), std::nullopt);

  prefs.agents["claude"].profile_id = "Kimi";
  EXPECT_EQ(route_profile("wecom", "claude", settings, prefs), "Kimi");
  // The words for "no profile" are matched without regard to case, while an ordinary id such as
  // "Kimi" keeps its spelling.
  prefs.agents["claude"].profile_id = "NONE";
  EXPECT_EQ(route_profile("wecom", "claude", settings, prefs), "direct");

  settings.remote_channels["wecom"] = {std::nullopt, "GLM"};
  EXPECT_EQ(route_profile("wecom", "claude", settings, prefs), "GLM");
  // feishu has no entry of its own and still gets claude's "NONE" as "direct"; the wecom setting
  // doesn't leak into it.
  EXPECT_EQ(route_profile("feishu", "claude", settings, prefs), "direct");
  EXPECT_EQ(channel_route_settings(settings, "wecom"), (ChannelRouteSettings{std::nullopt, "GLM"}));
  // The lookup compares exact bytes, so another letter case finds no entry and yields an empty
  // record.
  EXPECT_EQ(channel_route_settings(settings, "WECOM"), ChannelRouteSettings{});
}

TEST(RouteDefaults, LocalUiChannels) {
  for (std::string_view kind : {"web", "tui"}) EXPECT_TRUE(is_local_ui_channel(kind)) << kind;
  // Near misses in case, trailing space and the empty kind are rejected, because the comparison is
  // exact.
  for (std::string_view kind : {"WEB", "Web", "tui ", "", "wecom"})
    EXPECT_FALSE(is_local_ui_channel(kind)) << kind;
}

TEST(RouteDefaults, ChannelKindBecomesOneFolderName) {
  // The kinds are std::string so that the row with an embedded zero byte keeps its full length of
  // 3. In "../../etc" the dots stay and just the slashes change, giving ".._.._etc"; 100 letters
  // are cut to 64.
  const struct {
    std::string kind;
    std::string dir;
  } cases[] = {
      {"wecom", "wecom"},
      {"a/b\\c", "a_b_c"},
      {"my.chan_1-x", "my.chan_1-x"},
      {"..", "__"},
      {".", "_"},
      {"", "_"},
      {"../../etc", ".._.._etc"},
      {"a b:c*", "a_b_c_"},
      {"\xe4\xbc\x81\xe5\xbe\xae", "__"},  // two CJK characters
      {std::string("a\0b", 3), "a_b"},
      {std::string(100, 'k'), std::string(kMaxChannelDirBytes, 'k')},
  };
  const stdfs::path im = "/home/u/workspaces/im";
  for (const auto& c : cases) {
    const std::string dir = sanitize_channel_dir(c.kind);
    EXPECT_EQ(dir, c.dir) << c.kind;
    // Were a separator, "." or ".." left over, the joined path would have a different parent or a
    // different folder, so this checks the property that the replacement exists for.
    EXPECT_EQ((im / dir).parent_path(), im) << c.kind;
  }
}

// The settings file is read afresh on every call, through the settings readers.
class RouteDefaultsFromFileTest : public config::testing::TempDataDirTest {};

TEST_F(RouteDefaultsFromFileTest, ReadsSettingsJsonOnEveryCall) {
  rt::Runtime runtime;
  // One manager serves both reads, so the second result can differ only if the settings are read
  // again.
  auto manager = WorkspaceManager::create(runtime.executor());
  const RouteKey wecom{"wecom", "bot", "chat", std::nullopt, std::nullopt};

  // No settings file has been written yet, so the folder comes from the built-in default workspace
  // below the test's data directory.
  auto before = runtime.block_on(manager->resolve_route_defaults(wecom));
  EXPECT_EQ(before.cwd, root() / "workspaces" / "im" / "wecom");

  // The padded and aliased values show that the settings readers tidy them first: " gemini-cli "
  // becomes "gemini", which is in the enabled list and therefore counts.
  write_settings(R"({"default_workspace": "  /srv/ws  ", "enabled_agents": ["gemini", "codex"],
    "remote": {"channels": {"wecom": {"agent_id": " gemini-cli ", "profile_id": " Default "}}}})");
  auto after = runtime.block_on(manager->resolve_route_defaults(wecom));
  EXPECT_EQ(after.agent_id, "gemini");
  EXPECT_EQ(after.profile_id, "direct");
  EXPECT_EQ(after.cwd, stdfs::path("/srv/ws/im/wecom"));
  // The manager was created on the runtime's executor, so it is released before the runtime stops.
  manager.reset();
  runtime.stop();
}

// The settings are read on the blocking pool: while the read waits, the runtime thread goes on,
// and the defaults come from what was read.
TEST_F(RouteDefaultsFromFileTest, ReadsSettingsOffTheRuntimeThread) {
  rt::Runtime runtime;
  auto manager = WorkspaceManager::create(runtime.executor());
  const RouteKey wecom{"wecom", "bot", "chat", std::nullopt, std::nullopt};
  // Holds back the content of the settings file, so the read stays blocked until release is
  // called.
  qb::testing::HeldFile settings(config::settings_path());

  // Spawned instead of awaited with block_on, because this thread still has to release the file.
  auto resolving = runtime.spawn(manager->resolve_route_defaults(wecom));
  // Waits until the read has really begun; without this, the next check could pass before anything
  // was blocked.
  ASSERT_TRUE(settings.wait_for_reader());
  EXPECT_TRUE(qb::testing::runs_within(runtime.executor()))
      << "the runtime thread waits for settings.json";
  // Hands the waiting reader its content. The agent and folder expected below appear nowhere else,
  // so they prove that the result came from this read.
  settings.release(R"({"default_workspace": "/srv/ws",
    "remote": {"channels": {"wecom": {"agent_id": "codex"}}}})");
  auto defaults = runtime.block_on(resolving.join());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->agent_id, "codex");
  EXPECT_EQ(defaults->cwd, stdfs::path("/srv/ws/im/wecom"));
  manager.reset();
  runtime.stop();
}

}  // namespace
}  // namespace qb::workspace::manager
