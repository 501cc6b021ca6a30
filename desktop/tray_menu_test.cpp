/*
 * Checks the tray menu as plain data: locale parsing, the locale read from settings, ampersand
 * escaping, and the entry tree that build_menu returns. The fixture keeps the agent catalog, the
 * profiles and the saved connections as members; a test changes them first and then calls build,
 * which fills a fresh MenuInputs from them. Two of the menu tests write the expected tree out and
 * compare it whole, so ids, labels, order, nesting and enabled flags are pinned together. A new
 * entry in the menu therefore has to be added to both trees.
 */
#include "desktop/tray_menu.h"

#include <gtest/gtest.h>

#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::desktop::tray {
namespace {

using E = MenuEntry;

// Trimming covers more than ASCII blanks: the fourth case starts with a space and U+3000, the
// ideographic space, and ends with a tab. An underscore counts as a hyphen. Whole values are
// matched, so "zh-TW" and "english" give nullopt and not the nearest locale.
TEST(UiLocale, ParsesTheTableAfterTrimmingAndFoldingCase) {
  const std::pair<std::string_view, std::optional<UiLocale>> cases[] = {
      {"en", UiLocale::English},    {"EN-us", UiLocale::English},
      {"en_US", UiLocale::English}, {" \u3000ZH_Hans\t", UiLocale::Chinese},
      {"zh", UiLocale::Chinese},    {"zh-CN", UiLocale::Chinese},
      {"zh_cn", UiLocale::Chinese}, {"zh-hans", UiLocale::Chinese},
      {"fr", std::nullopt},         {"", std::nullopt},
      {"zh-TW", std::nullopt},      {"english", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_ui_locale(text), want) << text;
  // The spelling written for each locale is one that the table above parses back to the same
  // locale.
  EXPECT_EQ(ui_locale_setting(UiLocale::Chinese), "zh-CN");
  EXPECT_EQ(ui_locale_setting(UiLocale::English), "en");
}

TEST(UiLocale, OnlyAUsableSettingGivesChinese) {
  // Declared before env, so the folder outlives the override that points at it.
  qb::testing::TempDir data{"tray-locale"};
  qb::testing::ScopedEnv env{"QUILLBAY_DATA_DIR", data.path().string()};
  EXPECT_EQ(read_ui_locale(), UiLocale::English);  // no settings.json
  // There is no failure result: an unknown locale, a number, broken JSON and a top-level array all
  // end as English, like a missing file.
  const std::pair<std::string_view, UiLocale> cases[] = {
      {R"({"ui_locale":"zh-CN"})", UiLocale::Chinese},
      {R"({"ui_locale":" zh_hans "})", UiLocale::Chinese},
      {R"({"ui_locale":"fr"})", UiLocale::English},
      {R"({"ui_locale":7})", UiLocale::English},
      {R"({"ui_locale":"zh-CN")", UiLocale::English},  // broken JSON
      {R"(["zh-CN"])", UiLocale::English},
  };
  for (const auto& [settings, want] : cases) {
    qb::testing::write_file(data.path() / "settings.json", settings);
    EXPECT_EQ(read_ui_locale(), want) << settings;
  }
}

TEST(TrayMenu, EscapesAmpersands) {
  // The pair that is already there grows to four, so escaping is not idempotent and must happen
  // exactly once per label.
  EXPECT_EQ(escape_menu_text("R&D && Co"), "R&&D &&&& Co");
  EXPECT_EQ(escape_menu_text("plain"), "plain");
}

// An empty platforms list means no restriction: "pi" below has none and gets its entry. The
// expected menus leave out "win" but list "gemini", which names only linux and macos, so they hold
// on those two systems.
resources::AgentDef agent(std::string id, std::string name, std::vector<std::string> platforms) {
  resources::AgentDef def;
  def.id = std::move(id);
  def.display_name = std::move(name);
  def.platforms = std::move(platforms);
  return def;
}

// Each kind becomes a key of api_configs with an enabled config. An empty list gives a profile
// without any API, like "unused", which must then show up under no agent.
profiles::ProfileDef profile(std::string id, std::string label, std::string provider,
                             std::vector<std::string> kinds) {
  profiles::ProfileDef p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.provider = std::move(provider);
  for (const auto& kind : kinds) {
    profiles::ProfileApiConfig config;
    config.enabled = true;
    config.model = "m";
    p.api_configs[kind] = config;
  }
  return p;
}

// Claude Code's saved choice: the Anthropic API through the bridge to the profile's chat API.
profiles::ProfileConnectionPreference claude_via_bridge() {
  profiles::ProfileConnectionPreference via_bridge;
  via_bridge.selected_api_type = "anthropic";
  // The bridge map is keyed by the API type the agent speaks, the same value as selected_api_type;
  // the target is a key of the profile's api_configs.
  via_bridge.bridge["anthropic"].enabled = true;
  via_bridge.bridge["anthropic"].target_api_type = "openai-chat";
  return via_bridge;
}

// GoogleTest constructs a new fixture for each test, so a test may overwrite saved_ or profiles_
// without affecting the others.
class TrayMenuBuild : public ::testing::Test {
 protected:
  // "pi" stands before "gemini" in this catalog; "claude" is not in it at all, "win" runs only
  // on Windows.
  std::vector<resources::AgentDef> agents_{agent("pi", "Pi & Co", {}),
                                           agent("win", "Windows Only", {"windows"}),
                                           agent("gemini", "Gemini CLI", {"linux", "macos"})};
  // Two DeepSeek profiles (each with its label), a Gemini profile alone (provider name only),
  // and one custom profile (always with its label).
  std::vector<profiles::ProfileDef> profiles_{
      profile("ds1", "Main", "deepseek", {"openai-chat"}),
      profile("g1", "Mine", "gemini", {"gemini"}),
      profile("ds2", "R&D", "deepseek", {"openai-chat"}),
      profile("c1", "Lab", "custom", {"openai-chat"}),
      profile("unused", "None", "custom", {}),
  };
  // Keyed by profile id, then by agent id. It stays empty unless a test fills it, and then claude
  // has no bridge to any profile.
  profiles::SavedConnections saved_;

  Menu build(UiLocale locale, bool onboarding, bool tunnel) {
    MenuInputs in;
    in.locale = locale;
    in.onboarding_active = onboarding;
    in.tunnel_has_public_url = tunnel;
    in.agents = agents_;
    in.profiles = profiles_;
    // Passed by address, so build_menu sees what the test has put into saved_ by this call.
    in.saved = &saved_;
    return build_menu(in);
  }
};

// An agent lists the profiles whose API kinds it can use: the three openai-chat profiles appear
// under pi, opencode and qb-agent, and the gemini one only under gemini. Claude gets a submenu
// solely through the saved bridge to ds1. The catalog name "Pi & Co" labels the direct launch,
// while the profile submenu reads "Pi".
TEST_F(TrayMenuBuild, EnglishAfterOnboardingWithProfilesPerAgent) {
  // Claude Code reaches the first DeepSeek profile through the bridge.
  saved_ = {{"ds1", {{"claude", claude_via_bridge()}}}};

  const auto item = [](std::string id, std::string label) {
    return E::item(std::move(id), std::move(label), true);
  };
  const Menu want{
      item("show_window", "Show Window"),
      E::separator(),
      item("launch_default", "Quick Launch"),
      E::submenu(
          "direct_launch", "Launch Without Profile", true,
          {item("launch_direct:pi", "Pi && Co"), item("launch_direct:gemini", "Gemini CLI")}),
      // Catalog agents first in catalog order, then the others by id.
      E::submenu("launch_profile_agent_menu:pi", "Pi", true,
                 {item("launch_profile:ds1:pi", "DeepSeek - Main"),
                  item("launch_profile:ds2:pi", "DeepSeek - R&&D"),
                  item("launch_profile:c1:pi", "Custom - Lab")}),
      E::submenu("launch_profile_agent_menu:gemini", "Gemini CLI", true,
                 {item("launch_profile:g1:gemini", "Google Gemini / Vertex AI")}),
      E::submenu("launch_profile_agent_menu:claude", "Claude Code", true,
                 {item("launch_profile:ds1:claude", "DeepSeek - Main (bridge)")}),
      E::submenu("launch_profile_agent_menu:opencode", "OpenCode", true,
                 {item("launch_profile:ds1:opencode", "DeepSeek - Main"),
                  item("launch_profile:ds2:opencode", "DeepSeek - R&&D"),
                  item("launch_profile:c1:opencode", "Custom - Lab")}),
      E::submenu("launch_profile_agent_menu:qb-agent", "Quillbay Agent", true,
                 {item("launch_profile:ds1:qb-agent", "DeepSeek - Main"),
                  item("launch_profile:ds2:qb-agent", "DeepSeek - R&&D"),
                  item("launch_profile:c1:qb-agent", "Custom - Lab")}),
      E::separator(),
      item("open_local", "Open Dashboard"),
      item("open_tunnel", "Open Tunnel"),
      E::separator(),
      item("quit", "Quit"),
  };
  EXPECT_EQ(build(UiLocale::English, false, true), want);
  // Without a public URL only Open Tunnel changes.
  auto no_tunnel = want;
  // Counted from the end because the number of agent submenus varies; the last three entries are
  // Open Tunnel, a separator and Quit.
  no_tunnel[no_tunnel.size() - 3].enabled = false;
  EXPECT_EQ(build(UiLocale::English, false, false), no_tunnel);
}

TEST_F(TrayMenuBuild, ChineseDuringOnboardingEnablesOnlyShowWindowAndQuit) {
  // Without profiles the per-agent submenus are left out entirely and do not stand there empty.
  profiles_.clear();
  const Menu menu = build(UiLocale::Chinese, true, true);
  const Menu want{
      E::item("show_window", "显示窗口", true),
      E::separator(),
      E::item("launch_default", "快速启动", false),
      E::submenu("direct_launch", "不使用 Profile 启动", false,
                 {E::item("launch_direct:pi", "Pi && Co", false),
                  E::item("launch_direct:gemini", "Gemini CLI", false)}),
      E::separator(),
      E::item("open_local", "打开 Dashboard", false),
      E::item("open_tunnel", "打开隧道", false),  // even with a tunnel up
      E::separator(),
      E::item("quit", "退出", true),
  };
  EXPECT_EQ(menu, want);
}

TEST_F(TrayMenuBuild, ChineseBridgeMarkAndEntriesFollowOnboarding) {
  saved_ = {{"c1", {{"claude", claude_via_bridge()}}}};
  profiles_ = {profile("c1", "Lab", "custom", {"openai-chat"})};
  for (const bool onboarding : {true, false}) {
    const Menu menu = build(UiLocale::Chinese, onboarding, false);
    // The single chat profile also gives submenus to other agents, so this one is found by id and
    // not by position.
    const auto claude = std::find_if(menu.begin(), menu.end(), [](const E& e) {
      return e.id == "launch_profile_agent_menu:claude";
    });
    // Has to end the test on failure, since the iterator is dereferenced next; the size check
    // below guards children[0] in the same way.
    ASSERT_NE(claude, menu.end());
    EXPECT_EQ(claude->enabled, !onboarding);
    ASSERT_EQ(claude->children.size(), 1u);
    EXPECT_EQ(claude->children[0].label, "Custom - Lab (代理)");
    EXPECT_EQ(claude->children[0].enabled, !onboarding);
  }
}

}  // namespace
}  // namespace qb::desktop::tray
