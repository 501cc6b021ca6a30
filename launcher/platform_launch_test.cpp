/*
 * Checks the Windows launcher's texts, the file lookups behind them and the choice of the scripts
 * folder, without opening a terminal. The text tests mostly compare whole strings, since one
 * backslash too many changes how a command line is split. The lookups and the folder test use real
 * files in temporary folders, and some checks there build on files left by the ones before.
 */
#include "launcher/platform_launch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::launcher::platform {
namespace {

namespace stdfs = std::filesystem;

TEST(WindowsTexts, ArgumentQuoting) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {R"(C:\Users\Jo Ann\script.ps1)", R"("C:\Users\Jo Ann\script.ps1")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(x y\)", R"("x y\\")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {"a\u00A0b", "\"a\u00A0b\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote_windows_arg(in), want) << in;
}

TEST(WindowsTexts, PowerShellAndWindowsTerminalParameters) {
  EXPECT_EQ(powershell_parameters(R"(C:\T\script-1.ps1)", true),
            R"(-ExecutionPolicy Bypass -NoExit -File C:\T\script-1.ps1)");
  const std::string spaced = powershell_parameters(R"(C:\Jo Ann\s.ps1)", false);
  EXPECT_EQ(spaced, R"(-ExecutionPolicy Bypass -File "C:\Jo Ann\s.ps1")");
  // Both escapes meet in one title: the semicolon gets its backslash first, and quoting leaves
  // that backslash single because no quote follows it.
  EXPECT_EQ(windows_terminal_parameters("My \"agent\"; x", "pwsh.exe", spaced),
            R"(new-tab --title "Quillbay - My \"agent\"\; x" pwsh.exe )" + spaced);
  EXPECT_EQ(claude_start_apps_query(),
            "$app = Get-StartApps -Name 'Claude' | Select-Object -First 1; if ($app) { "
            "$app.AppID }");
  EXPECT_NE(codex_start_apps_query().find("$_.AppID -like 'OpenAI.Codex_2p2nqsd0c76g0!*'"),
            std::string::npos);
}

TEST(WindowsTexts, AppIdsAndDesktopCommands) {
  EXPECT_EQ(app_user_model_id("  OpenAI.Codex_2p2nqsd0c76g0!App "),
            "OpenAI.Codex_2p2nqsd0c76g0!App");
  // "Codex" lacks the "!", while the last two have one but also hold a separator.
  for (std::string_view no : {"", "   ", "Codex", R"(C:\x!y)", "a/b!c"}) {
    EXPECT_EQ(app_user_model_id(no), std::nullopt) << no;
  }
  // An empty line and one of spaces are skipped, and the line after the ID is ignored.
  EXPECT_EQ(start_apps_output_id("\r\n  \n  Claude_pzs8sxrjxfjjc!Claude \r\nnext\n"),
            "Claude_pzs8sxrjxfjjc!Claude");
  EXPECT_EQ(start_apps_output_id(" \r\n\n"), std::nullopt);
  EXPECT_EQ(start_apps_output_id("a\xff!b"), "a\uFFFD!b");
  using W = std::vector<std::string>;
  EXPECT_EQ(desktop_app(W{"Start-Process", "Claude"}), "Claude");
  EXPECT_EQ(desktop_app(W{"start-process", "codex.exe", "x"}), "Codex");
  EXPECT_EQ(desktop_app(W{"Start-Process"}), std::nullopt);
  EXPECT_EQ(desktop_app(W{"Start-Process", "gemini"}), std::nullopt);
  // Without Start-Process, claude means the terminal program and not the app.
  EXPECT_EQ(desktop_app(W{"claude"}), std::nullopt);
}

TEST(WindowsTexts, ShimsAndExtensions) {
  qb::testing::TempDir dir("shim");
  const auto entry = dir.file("node_modules/@a/claude-code/cli.js", "x");
  // The first quoted word is not the entry, so the search has to go on to the second one on the
  // same line.
  const auto shim = dir.file("claude.cmd",
                             "@ECHO off\r\nSET dp0=%~dp0\r\n\"%_prog%\"  "
                             "\"%dp0%\\node_modules\\@a\\claude-code\\cli.js\" %*\r\n");
  EXPECT_EQ(npm_shim_script(shim), entry);
  const auto ps1 = dir.file("c.ps1", "& \"$basedir/node_modules/@a/claude-code/cli.js\" $args\n");
  EXPECT_EQ(npm_shim_script(ps1), entry);
  // The first shim names a missing file, the second has no quotes around its script and the third
  // does not exist.
  EXPECT_EQ(npm_shim_script(dir.file("gone.cmd", "\"%dp0%\\missing.js\"\n")), std::nullopt);
  EXPECT_EQ(npm_shim_script(dir.file("none.cmd", "node x.js\n")), std::nullopt);
  EXPECT_EQ(npm_shim_script(dir / "absent.cmd"), std::nullopt);

  // Only claude.cmd exists at this point; once claude.ps1 is added below, it wins because it is
  // tried earlier.
  EXPECT_EQ(resolve_with_extensions(dir / "claude"), dir / "claude.cmd");
  dir.file("claude.ps1", "");
  EXPECT_EQ(resolve_with_extensions(dir / "claude"), dir / "claude.ps1");
  // An extension in the path switches the search off, although claude.cmd lies beside it.
  EXPECT_EQ(resolve_with_extensions(dir / "claude.exe"), std::nullopt);
  EXPECT_EQ(resolve_with_extensions(dir / "nothing"), std::nullopt);
}

// Gives the fallback cases a temporary data folder, reached through root().
class ScriptsFolder : public config::testing::TempDataDirTest {};

TEST_F(ScriptsFolder, RuntimeFolderElseTheDataFolder) {
  qb::testing::TempDir run("run");
  {
    qb::testing::ScopedEnv env("XDG_RUNTIME_DIR", run.path().string());
    auto dir = launch_scripts_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().chained();
    EXPECT_EQ(*dir, run / "quillbay" / "launch" / "scripts");
    for (const auto& p : {run / "quillbay", run / "quillbay" / "launch", *dir}) {
      EXPECT_EQ(qb::testing::mode_of(p), 0700u) << p;
    }
    // The second call finds the folders in place and must accept them as they are.
    EXPECT_EQ(launch_scripts_dir().value(), *dir);
  }
  // An unset, a relative and a missing runtime folder each lead to the data folder.
  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>(), std::optional<std::string>("relative"),
        std::optional<std::string>((run / "missing").string())}) {
    qb::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(launch_scripts_dir().value(), root() / "launch" / "scripts");
  }
  qb::testing::ScopedEnv env("XDG_RUNTIME_DIR", run.path().string());
  // The folder is still empty, so it can be removed and replaced by a file of the same name.
  // Making the folder then reports that the name exists, and the open is what refuses it.
  stdfs::remove(run / "quillbay" / "launch" / "scripts");
  qb::testing::write_file(run / "quillbay" / "launch" / "scripts", "a file");
  EXPECT_EQ(launch_scripts_dir().error().message(),
            "unsafe launch scripts folder " + (run / "quillbay" / "launch" / "scripts").string() +
                ": not a folder (a symbolic link or a file)");
}

}  // namespace
}  // namespace qb::launcher::platform
