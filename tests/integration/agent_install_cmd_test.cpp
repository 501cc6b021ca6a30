// An agent's own install command run as a child: its exit code and standard error decide the
// outcome, a command that needs a shell is never started, and the time limit kills the tree.

#include "core/agents/install/install_cmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/testing/files.h"
#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"

namespace qb::agents::install {
namespace {

using namespace std::chrono_literals;

// Runs small scripts through run_install_cmd and tells its endings apart: Installed for exit code
// 0, ConfirmationNeeded for a piped line, and an error for the failures. Errors come in two
// wordings: "install agent-x failed" when the command ran and ended badly, "running install cmd
// for agent-x" when it could not start or ran out of time. The log sink is a member, so it is in
// place before the first run.
class AgentInstallCmdRun : public ::testing::Test {
 protected:
  std::expected<InstallCmdOutcome, InstallError> run(const std::string& line,
                                                     std::chrono::milliseconds limit = 20s) {
    return runtime_.block_on(run_install_cmd(line, "agent-x", limit));
  }

  // The "install" lines logged for agent-x, in order.
  std::vector<std::string> install_lines() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records())
      if (r.target == "common::agent::install") out.push_back(r.message);
    return out;
  }

  qb::testing::TempDir tmp_{"installcmd"};
  log::CaptureSink logs_;
  rt::Runtime runtime_;
};

TEST_F(AgentInstallCmdRun, ExitCodeAndStandardErrorDecide) {
  struct Case {
    std::string body;
    std::optional<std::string> error;  // none: installed
  };
  // The exit code decides success, so a warning on standard error is no failure. The error text is
  // standard error, trimmed and with invalid UTF-8 replaced: octal 377 is the byte 0xFF, which
  // becomes U+FFFD, the bytes EF BF BD. Standard output is not quoted, and death by a signal fails
  // with empty text.
  const Case cases[] = {
      {"echo progress; echo 'warning: old glibc' >&2; exit 0", std::nullopt},
      {"printf '  not found  \\n' >&2; exit 1", "install agent-x failed: not found"},
      {"echo 'only on stdout'; exit 3", "install agent-x failed: "},
      {"printf 'bad \\377 byte' >&2; exit 2", "install agent-x failed: bad \xEF\xBF\xBD byte"},
      // Standard input is closed: a command reading it ends instead of waiting.
      {"cat; exit 0", std::nullopt},
      {"kill -9 $$", "install agent-x failed: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto script = tmp_.script("install-" + std::to_string(n++) + ".sh", c.body);
    // The extra argument shows that the line is split into program and arguments instead of being
    // taken as one path.
    auto got = run(script.string() + " --quiet");
    if (!c.error) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().chained();
      EXPECT_TRUE(std::holds_alternative<Installed>(*got)) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().chained(), *c.error) << c.body;
    }
  }
}

TEST_F(AgentInstallCmdRun, LogsBeforeTheStartAndAfterASuccessOnly) {
  const auto ok = tmp_.script("ok.sh", "exit 0");
  const auto bad = tmp_.script("bad.sh", "exit 1");
  ASSERT_TRUE(run(ok.string()));
  ASSERT_FALSE(run(bad.string()));
  EXPECT_EQ(install_lines(), (std::vector<std::string>{
                                 "[agent] running install for agent-x: " + ok.string(),
                                 "[agent] installed agent-x",
                                 "[agent] running install for agent-x: " + bad.string(),
                             }));
}

TEST_F(AgentInstallCmdRun, APipedDownloadIsAnsweredNotRun) {
  // Would exist if even the first half of the pipe had been run.
  const auto marker = tmp_ / "ran";
  const std::string line = "touch " + marker.string() + " | sh";
  auto got = run(line);
  ASSERT_TRUE(got) << got.error().chained();
  ASSERT_TRUE(std::holds_alternative<ConfirmationNeeded>(*got));
  // The line comes back whole as a single shell argument, pipe included, not split into words.
  EXPECT_EQ(std::get<ConfirmationNeeded>(*got).argv,
            (std::vector<std::string>{"/bin/sh", "-c", line}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(install_lines(),
            (std::vector<std::string>{"[agent] install for agent-x needs confirmation: " + line}));
}

TEST_F(AgentInstallCmdRun, FailuresToRunCarryTheAgentContext) {
  struct Case {
    std::string line;
    std::string cause;
  };
  const Case cases[] = {
      {"   ", "the install command is empty"},
      {(tmp_ / "missing-installer").string(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto got = run(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().chain(),
              (std::vector<std::string>{"running install cmd for agent-x", c.cause}))
        << c.line;
  }
}

TEST_F(AgentInstallCmdRun, ACommandOverItsTimeLimitIsKilledWithItsTree) {
  const auto pid_file = tmp_ / "sleeper.pid";
  const auto script =
      tmp_.script("hang.sh", "sleep 60 & echo $! > " + pid_file.string() + "; wait");
  auto got = run(script.string(), 1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(),
            (std::vector<std::string>{"running install cmd for agent-x",
                                      "install command did not finish within 1 s"}));
  EXPECT_EQ(got.error().code(), std::errc::timed_out);
  // stoi throws on empty text, so the script must have written the pid before the 1 s limit ran
  // out.
  const auto pid = std::stoi(qb::testing::read_file(pid_file));
  EXPECT_TRUE(qb::testing::ended_within(pid));
}

}  // namespace
}  // namespace qb::agents::install
