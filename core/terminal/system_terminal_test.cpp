/*
 * Checks the argument vector of each listed terminal program, and the search for one in a
 * temporary PATH of two folders. The first test also pins the order of kSystemTerminalPrograms,
 * because its cases are compared with the list position by position.
 */
#include "core/terminal/system_terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::terminal {
namespace {

using Args = std::vector<std::string>;

TEST(SystemTerminal, EachProgramRunsTheScriptItsOwnWay) {
  const std::vector<std::pair<std::string_view, Args>> cases = {
      {"xdg-terminal-exec", {"sh", "/s"}},    {"x-terminal-emulator", {"-e", "sh", "/s"}},
      {"gnome-terminal", {"--", "sh", "/s"}}, {"konsole", {"-e", "sh", "/s"}},
      {"xfce4-terminal", {"-x", "sh", "/s"}}, {"kitty", {"sh", "/s"}},
      {"alacritty", {"-e", "sh", "/s"}},      {"wezterm", {"start", "--", "sh", "/s"}},
      {"xterm", {"-e", "sh", "/s"}},
  };
  // An assertion that stops the test, since the loop below indexes kSystemTerminalPrograms by
  // positions of cases.
  ASSERT_EQ(cases.size(), kSystemTerminalPrograms.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first, kSystemTerminalPrograms[i]);
    EXPECT_EQ(system_terminal_args(cases[i].first, "/s"), cases[i].second) << cases[i].first;
  }
  EXPECT_TRUE(system_terminal_args("urxvt", "/s").empty());
}

TEST(SystemTerminal, FirstProgramOfTheListWinsWhateverThePathOrder) {
  qb::testing::TempDir dir("system-terminal");
  const auto early = dir.dir("early"), late = dir.dir("late");
  qb::testing::ScopedEnv path("PATH", early.string() + ":" + late.string());
  // Both folders are still empty here, which shows that nothing outside the replaced PATH is
  // searched.
  EXPECT_EQ(find_system_terminal(), std::nullopt);
  qb::testing::write_script(early / "xterm", "exit 0");
  qb::testing::write_script(late / "konsole", "exit 0");
  // gnome-terminal stands before konsole in the list, so konsole can win only if a file without
  // execute permission is skipped.
  qb::testing::write_file(early / "gnome-terminal", "not executable");
  std::filesystem::create_directory(early / "kitty");
  EXPECT_EQ(find_system_terminal(), "konsole");
  EXPECT_TRUE(find_on_path("xterm"));
  EXPECT_FALSE(find_on_path("kitty"));
}

}  // namespace
}  // namespace qb::terminal
