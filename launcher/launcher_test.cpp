/*
 * Pins the exact text of the error report and checks the project integrations against a temporary
 * data folder. The integration test provokes a failure with a missing workspace, which shows the
 * mapped agent name in the error without installing anything. The dry-run test uses a real, empty
 * workspace and proves that it stays empty.
 */
#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config/settings_test_support.h"

namespace qb::launcher {
namespace {

TEST(ErrorReport, CausesFollowUnderCausedByNumberedFromTwoOn) {
  EXPECT_EQ(error_report(errors::ChainError("launch profile is required")),
            "qb-launch: launch profile is required\n");
  EXPECT_EQ(error_report(errors::ChainError("agent executable does not exist: /x")
                             .with_context("configured executable for agent 'codex' is invalid")),
            "qb-launch: configured executable for agent 'codex' is invalid\n\nCaused by:\n"
            "    agent executable does not exist: /x\n");
  // with_context puts its message in front, so the chain is built from the innermost cause
  // outwards and printed in the opposite order.
  EXPECT_EQ(error_report(errors::ChainError("No such file or directory (os error 2)")
                             .with_context("agent executable does not exist: /x")
                             .with_context("configured executable for agent 'codex' is invalid")),
            "qb-launch: configured executable for agent 'codex' is invalid\n\nCaused by:\n"
            "    0: agent executable does not exist: /x\n"
            "    1: No such file or directory (os error 2)\n");
}

class Integrations : public config::testing::TempDataDirTest {};

TEST_F(Integrations, DesktopAppsUseTheirAgentsProjectFiles) {
  const auto missing = root() / "no-workspace";
  for (const auto& [agent, mapped] :
       std::vector<std::pair<std::string, std::string>>{{"codex-desktop", "codex"},
                                                        {"claude-desktop", "claude"},
                                                        {"Codex-desktop", "Codex-desktop"}}) {
    auto r = prepare_project_integrations(agent, missing);
    // The skills step runs before the MCP step, so a missing workspace is reported under "sync
    // project skills". The third pair shows that "Codex-desktop" with a capital is not mapped.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "sync project skills for " + mapped);
    EXPECT_EQ(r.error().chain().at(1), "workspace does not exist: " + missing.string());
  }
}

TEST_F(Integrations, DryRunWritesNothingIntoTheWorkspace) {
  LaunchProfile profile;
  profile.agent = "codex";
  profile.workspace = (root() / "ws").string();
  // An explicit executable keeps the test independent of whether the agent is installed, and a
  // fixed terminal kind replaces a profile left without one.
  profile.executable_path = "/bin/sh";
  profile.terminal = terminal::TerminalKind::SystemTerminal;
  std::filesystem::create_directories(root() / "ws");
  auto result = run_dry_run(profile);
  ASSERT_TRUE(result.has_value()) << result.error().chained();
  EXPECT_EQ(result->status, LaunchStatus::DryRun);
  EXPECT_FALSE(result->script_path.has_value());
  // The folder was created empty above, so any file written by planning would show up here.
  EXPECT_TRUE(std::filesystem::is_empty(root() / "ws"));
}

}  // namespace
}  // namespace qb::launcher
