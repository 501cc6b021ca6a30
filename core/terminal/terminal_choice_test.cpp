/*
 * Tests the choice of a terminal, the text of the launch profile and the check of the workspace
 * folder. The choice tests replace the PATH search with a fixed set of names, so they do not
 * depend on the programs installed on the machine. The profile tests parse the produced text back
 * and compare values, which leaves the formatting free. The workspace test works on real files in
 * a temporary folder.
 */
#include "core/terminal/terminal_choice.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/json/json.h"
#include "core/terminal/terminal_launch.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::terminal {
namespace {

using K = TerminalKind;

// A program lookup that finds exactly the names given.
auto finds(std::set<std::string> names) {
  // The set is moved into the closure, so the lookup stays valid after finds returns. The name is
  // turned into a std::string because the set's default ordering cannot search by string_view.
  return [names = std::move(names)](std::string_view name) {
    return names.contains(std::string(name));
  };
}

TEST(TerminalChoice, AvailabilityDetectionAndResolutionFollowThePrograms) {
  struct Case {
    std::set<std::string> on_path;
    std::optional<std::string> stored;
    K resolved;
    std::set<K> available;
  };
  const Case cases[] = {
      // Nothing found: nothing detected, the launch still names the system terminal.
      {{}, std::nullopt, K::SystemTerminal, {}},
      // The system terminal is any of its programs; the named kinds need their own.
      {{"x-terminal-emulator"}, std::nullopt, K::SystemTerminal, {K::SystemTerminal}},
      {{"kitty"}, "kitty", K::SystemTerminal, {K::SystemTerminal, K::Kitty}},
      // A stored choice of another platform, a wrong case or an unknown id is ignored.
      {{"xterm"}, "powershell", K::SystemTerminal, {K::SystemTerminal, K::Xterm}},
      {{"xterm"}, "System-Terminal", K::SystemTerminal, {K::SystemTerminal, K::Xterm}},
      {{"wezterm", "konsole"},
       "system-terminal",
       K::SystemTerminal,
       {K::SystemTerminal, K::Wezterm, K::Konsole}},
      // A Windows program on PATH makes no Windows kind available here.
      {{"powershell.exe", "wt.exe"}, "powershell", K::SystemTerminal, {}},
  };
  for (const auto& c : cases) {
    const auto on_path = finds(c.on_path);
    std::set<K> available;
    // Walks the enum by number from 0 to Wezterm, so the Windows and macOS kinds in that range are
    // asked as well. A kind numbered after Wezterm would not be covered.
    for (int i = 0; i <= static_cast<int>(K::Wezterm); ++i) {
      if (is_available(static_cast<K>(i), on_path)) available.insert(static_cast<K>(i));
    }
    // The stored choice is printed on failure to help tell the cases apart; "-" stands for none.
    EXPECT_EQ(available, c.available) << c.stored.value_or("-");
    // The empty second member leaves the compatibility bridge unset, as it plays no part in this
    // choice.
    EXPECT_EQ(resolve_platform_terminal(LauncherPrefsFile{c.stored, {}}, on_path), c.resolved);
    const auto detected = detect_terminals(on_path);
    // Detection is empty exactly when the system terminal is unavailable, because it is the one
    // launchable kind. With only "kitty" found, the list still holds SystemTerminal, since kitty
    // is also one of its programs.
    EXPECT_EQ(detected.empty(), !available.contains(K::SystemTerminal));
  }
}

TEST(TerminalChoice, ThePlatformListsTheLinuxKindsWithTheirLabels) {
  std::vector<std::pair<std::string, std::string>> listed;
  for (K kind : platform_terminal_kinds()) {
    // Pairs the stored name with the label, so the comparison below checks both tables and the
    // order of the kinds together.
    listed.emplace_back(terminal_kind_name(kind), terminal_kind_label(kind));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"system-terminal", "System terminal"},
      {"gnome-terminal", "GNOME Terminal"},
      {"konsole", "Konsole"},
      {"xfce4-terminal", "XFCE Terminal"},
      {"xterm", "xterm"},
      {"kitty", "Kitty"},
      {"alacritty", "Alacritty"},
      {"wezterm", "WezTerm"},
  };
  EXPECT_EQ(listed, expected);
  // Labels exist for kinds that this platform does not list, too.
  EXPECT_EQ(terminal_kind_label(K::WindowsTerminalPowershell7), "Windows Terminal / PowerShell 7");
  EXPECT_TRUE(is_launchable(K::SystemTerminal));
  EXPECT_FALSE(is_launchable(K::Xterm));
  EXPECT_FALSE(is_launchable(K::Powershell));
}

TEST(TerminalLaunchRecords, TheLaunchProfileCarriesEveryValueWholeAndCleansItselfUp) {
  TerminalLaunch launch;
  // The repeated name checks that the later entry replaces the earlier one rather than being
  // dropped or written twice.
  launch.env = {{"A", "1"}, {"QUILLBAY_LAUNCH_ID", "old"}, {"QUILLBAY_LAUNCH_ID", "new"}};
  launch.command = "'/opt/my tools/codex'";
  // Values a shell would split or expand. They must reach the profile unchanged, each as one array
  // element.
  launch.args = {"a b", "$HOME", "*", "'quoted'"};
  launch.window_label = "Work (resume)";
  launch.workspace = "/tmp/with space";
  const auto identity = LaunchIdentity::for_profile("codex", "work", "sess-1");
  const auto doc = json::Json::parse(
      launch_profile_text(launch, identity, "id-1", K::SystemTerminal, "/data/lp/id-1.json"));
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["id"], "id-1");
  EXPECT_EQ(doc["agent"], "codex");
  EXPECT_EQ(doc["profileId"], "work");
  EXPECT_EQ(doc["launchTarget"], "codex");
  EXPECT_EQ(doc["sessionId"], "sess-1");
  EXPECT_EQ(doc["terminal"], "system-terminal");
  EXPECT_EQ(doc["command"], "'/opt/my tools/codex'");
  EXPECT_EQ(doc["args"]["native"], json::Json({"a b", "$HOME", "*", "'quoted'"}));
  EXPECT_EQ(doc["workspace"], "/tmp/with space");
  EXPECT_EQ(doc["windowLabel"], "Work (resume)");
  // A name given twice keeps its last value.
  EXPECT_EQ(doc["env"], json::Json({{"A", "1"}, {"QUILLBAY_LAUNCH_ID", "new"}}));
  // The launch has no cleanup paths of its own here, so the profile's own path is the only entry.
  EXPECT_EQ(doc["cleanupPaths"], json::Json({"/data/lp/id-1.json"}));
  // An unset optional leaves its key out altogether; a null value would make contains return true
  // and fail this.
  EXPECT_FALSE(doc.contains("macosAppProbe"));
  EXPECT_FALSE(doc.contains("windowsExecutablePath"));

  // An identity made by for_agent without a session has three unset fields, and none of them may
  // appear as a key.
  const auto direct = json::Json::parse(launch_profile_text(
      launch, LaunchIdentity::for_agent("codex", std::nullopt), "id-2", K::SystemTerminal, "f"));
  EXPECT_FALSE(direct.contains("profileId"));
  EXPECT_FALSE(direct.contains("launchTarget"));
  EXPECT_FALSE(direct.contains("sessionId"));
}

TEST(TerminalLaunchRecords, AWorkspaceMustBeAnExistingFolder) {
  qb::testing::TempDir dir{"workspace-check"};
  const auto folder = dir.dir("with space");
  const auto file = dir.file("plain.txt", "x");
  // The detour through ".." shows that the result is the canonical path and not the input handed
  // back.
  auto ok = check_workspace_dir(dir.path() / "with space" / ".." / "with space");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, std::filesystem::canonical(folder));
  // One path exists but is a regular file, the other does not exist. Both must give the same
  // error, with the path as it was passed in.
  for (const auto& bad : {file, dir.path() / "missing"}) {
    auto refused = check_workspace_dir(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "workspace is not a directory: " + bad.string());
  }
}

}  // namespace
}  // namespace qb::terminal
