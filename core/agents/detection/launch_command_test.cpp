/*
 * Checks the quoting rule by itself, then the whole replacement against a prepared cache and
 * settings. The fixture's helpers put candidates in the cache and write the settings, so each test
 * decides what can be selected before it asks for a command. One test covers the paths where no
 * executable is put in, the other the replacement and how preference, mode and cache rank against
 * each other.
 */
#include "core/agents/detection/launch_command.h"

#include <gtest/gtest.h>

#include "core/agents/detection/test_support.h"

namespace qb::agents::detection {
namespace {

namespace fs = std::filesystem;

// Starts with a space because the display name, or the bare id, is put in front of it.
constexpr std::string_view kNotInstalled =
    " is not installed in the Quillbay managed toolchain. Install it with Startkit, or switch "
    "Settings > General > Agent Toolchain to System to use a local installation.";

TEST(AgentSelectionLaunch, ShellQuote) {
  // The Windows path is quoted because a backslash is not among the plain characters, and the
  // UTF-8 bytes of é pass through unchanged inside the quotes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/local/bin/codex", "/usr/local/bin/codex"},
      {"a+b,c-d.e/f=g_h9", "a+b,c-d.e/f=g_h9"},
      {"", "''"},
      {"it's", R"('it'\''s')"},
      {"wow!", R"('wow'\!'')"},
      {"/my dir/x", "'/my dir/x'"},
      {R"(C:\Tools\codex.cmd)", R"('C:\Tools\codex.cmd')"},
      {"$(rm -rf ~);`x`", "'$(rm -rf ~);`x`'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell_quote(in), out) << in;
}

class AgentSelectionLaunchFiles : public testing::DetectionTest {};

TEST_F(AgentSelectionLaunchFiles, NothingSelected) {
  // Direct-only agents come back unchanged even with cached candidates, in both modes.
  cache_system("claude-desktop", "/usr/bin/claude");
  for (const char* mode : {"managed", "system"}) {
    EXPECT_EQ(resolve_launch_program("claude-desktop", "open -a Claude", mode), "open -a Claude");
  }
  // Nothing is cached for codex, so even the outer spaces of the command must survive.
  EXPECT_EQ(resolve_launch_program("codex", "  codex --x ", "system"), "  codex --x ");
  // The leading space and the capital letter still count as managed mode.
  EXPECT_EQ(resolve_launch_program("codex", "codex", " Managed"),
            std::unexpected("Codex CLI" + std::string(kNotInstalled)));
  // No definition has the id "zed", so the message falls back to the id itself.
  EXPECT_EQ(resolve_launch_program("zed", "zed", "managed"),
            std::unexpected("zed" + std::string(kNotInstalled)));
  EXPECT_EQ(not_installed_error("claude"), "Claude Code" + std::string(kNotInstalled));
}

TEST_F(AgentSelectionLaunchFiles, SelectedPathReplacesTheFirstWord) {
  cache_system("gemini", "/usr/local/bin/gemini");
  const auto gemini = [](std::string_view command) {
    return resolve_launch_program("gemini", command, "system");
  };
  EXPECT_EQ(gemini("gemini"), "/usr/local/bin/gemini");
  // Leading spaces and the gap after the first word go; the double space before -m and the
  // trailing ones stay.
  EXPECT_EQ(gemini("  gemini   --yolo  -m x  "), "/usr/local/bin/gemini --yolo  -m x  ");
  // The separators are an em space and a no-break space, so a split on ASCII blanks alone would
  // fail here.
  EXPECT_EQ(gemini("\xE2\x80\x83gemini\xC2\xA0--a"), "/usr/local/bin/gemini --a");
  EXPECT_EQ(gemini("gemini   "), "/usr/local/bin/gemini");
  // A blank command still starts the selected program, without arguments.
  EXPECT_EQ(gemini(" \t "), "/usr/local/bin/gemini");

  // The user's preference (a path that needs quoting) wins, in the settings' mode too.
  const fs::path exe = work() / "my tools" / "it's gemini";
  testing::write_fake_cli(exe, "1.0");
  // Managed mode together with a preferred path: the preference must win over the mode.
  write_settings(R"({"startkit": {"toolchain_mode": "managed"},
                     "launcher": {"agents": {"gemini": {"executable": {"path": ")" +
                 exe.string() + R"("}}}}})");
  // Settings are held in memory, so without this the calls below could still see the earlier ones.
  config::clear_settings_cache();
  EXPECT_EQ(resolve_with_runtime_mode("gemini", "gemini --a"), shell_quote(exe.string()) + " --a");
  ASSERT_TRUE(selected_executable("gemini").has_value());
  EXPECT_TRUE(selected_executable("gemini")->is_user_default);

  // Managed mode from the settings, no preference: refused.
  write_settings(R"({"startkit": {"toolchain_mode": " Quillbay_Managed "}})");
  config::clear_settings_cache();
  EXPECT_EQ(settings_runtime_mode(), "managed");
  EXPECT_EQ(resolve_with_runtime_mode("gemini", "gemini"),
            std::unexpected("Gemini CLI" + std::string(kNotInstalled)));
  // The system candidate cached at the top is still there, but managed mode does not offer it.
  EXPECT_EQ(selected_executable("gemini"), std::nullopt);
}

}  // namespace
}  // namespace qb::agents::detection
