/*
 * Checks how an install command line is classified and turned into a process, without starting
 * anything. Lines of plain words must come back from plan_install_cmd as an argument vector; lines
 * with shell syntax must come back as ConfirmationNeeded, carrying the unchanged line, the /bin/sh
 * vector and the addresses found. The same planner then goes over the real catalog, and the
 * PowerShell form is checked separately.
 */
#include "core/agents/install/install_cmd.h"

#include <gtest/gtest.h>

#include "core/resources/agents.h"

namespace qb::agents::install {
namespace {

using Strings = std::vector<std::string>;

TEST(AgentInstallCmd, PlainWordsRunAsAnArgumentVector) {
  struct Case {
    std::string line;
    Strings argv;
  };
  // Characters such as "@", "=" and "/" do not make a line need a shell. Spaces and tabs both
  // separate words and are dropped at the ends, so the second row yields exactly two words.
  const Case cases[] = {
      {"npm install -g @scope/cli@1.2.3", {"npm", "install", "-g", "@scope/cli@1.2.3"}},
      {"  /opt/tools/install.sh\t--yes  ", {"/opt/tools/install.sh", "--yes"}},
      {"pipx install some-agent==0.4", {"pipx", "install", "some-agent==0.4"}},
  };
  for (const auto& c : cases) {
    const auto plan = plan_install_cmd(c.line);
    ASSERT_TRUE(std::holds_alternative<Strings>(plan)) << c.line;
    EXPECT_EQ(std::get<Strings>(plan), c.argv) << c.line;
  }
}

// Anything a shell would read differently from exec (pipes, quotes, substitutions, redirections,
// sequences, variables, globs) is left for the user to confirm, with what would run.
TEST(AgentInstallCmd, ShellSyntaxAwaitsConfirmation) {
  struct Case {
    std::string line;
    Strings downloads;
  };
  const Case cases[] = {
      {"curl -fsSL https://cursor.com/install | bash", {"https://cursor.com/install"}},
      {"wget -qO- http://get.example/i.sh|sh", {"http://get.example/i.sh"}},
      {R"(powershell -c "irm 'https://cli.kiro.dev/install.ps1' | iex")",
       {"https://cli.kiro.dev/install.ps1"}},
      {R"x(bash -c "$(curl -fsSL https://a.example/x.sh)")x", {"https://a.example/x.sh"}},
      {"sh <(curl -s https://a.example/x) && curl https://a.example/x | sh",
       {"https://a.example/x"}},
      {"npm i -g tool && tool setup", {}},
      {"install.sh > /tmp/log", {}},
      {"echo $HOME", {}},
      {"rm -rf ~/old; ./install", {}},
      {"cp build/* /usr/local/bin", {}},
  };
  for (const auto& c : cases) {
    const auto plan = plan_install_cmd(c.line);
    ASSERT_TRUE(std::holds_alternative<ConfirmationNeeded>(plan)) << c.line;
    const auto& confirm = std::get<ConfirmationNeeded>(plan);
    EXPECT_EQ(confirm.command, c.line);
    // The whole line stays one argument after "-c", so its quotes and operators reach the shell
    // intact.
    EXPECT_EQ(confirm.argv, (Strings{"/bin/sh", "-c", c.line}));
    EXPECT_EQ(confirm.downloads, c.downloads) << c.line;
  }
}

// A catalog entry whose install command became plain words, or named no address to show the user,
// would fail here.
TEST(AgentInstallCmd, NoCatalogInstallCommandRunsWithoutConfirmation) {
  int with_command = 0;
  for (const auto& def : resources::agent_defs()) {
    if (!def.acp.install_cmd) continue;
    ++with_command;
    const auto plan = plan_install_cmd(*def.acp.install_cmd);
    ASSERT_TRUE(std::holds_alternative<ConfirmationNeeded>(plan)) << def.id;
    EXPECT_FALSE(std::get<ConfirmationNeeded>(plan).downloads.empty()) << def.id;
  }
  // Guards against a pass over nothing, if no catalog entry had an install command.
  EXPECT_GT(with_command, 0);
}

TEST(AgentInstallCmd, WindowsFormPassesTheLineUnchangedAfterCommand) {
  // Holds quotes, a pipe, ";" and "&", so any splitting or escaping would change the last
  // argument.
  const std::string line = R"(irm "https://x.example/a b.ps1" | iex; echo 'done' & exit)";
  EXPECT_EQ(powershell_command(line), (Strings{"powershell.exe", "-NoProfile", "-ExecutionPolicy",
                                               "Bypass", "-Command", line}));
}

}  // namespace
}  // namespace qb::agents::install
