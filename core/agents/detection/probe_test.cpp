// Test label: concurrent

#include "core/agents/detection/probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/agents/detection/test_support.h"
#include "core/config/settings.h"
#include "core/testing/held_file.h"
#include "core/testing/processes.h"

namespace qb::agents::detection {
namespace {

using qb::testing::write_script;

// The platform is an argument, so the Windows rows are checked on a Linux build too. The .CMD row
// shows that the extension is matched without regard to case. A file named just ".cmd" has no
// extension by the rules of std::filesystem and runs directly, as does codex.cmd on Linux.
TEST(AgentDetectionProbe, VersionCommandByLauncherKindAndPlatform) {
  struct Case {
    const char* path;
    Platform platform;
    ChildCommand command;
  };
  const Case cases[] = {
      {"C:\\npm\\codex.CMD", Platform::Windows, {"cmd.exe", {"/C", "C:\\npm\\codex.CMD", "-v"}}},
      {"C:\\npm\\codex.bat", Platform::Windows, {"cmd.exe", {"/C", "C:\\npm\\codex.bat", "-v"}}},
      {"C:\\npm\\codex.ps1",
       Platform::Windows,
       {"powershell.exe",
        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "C:\\npm\\codex.ps1", "-v"}}},
      {"C:\\bin\\codex.exe", Platform::Windows, {"C:\\bin\\codex.exe", {"-v"}}},
      {"C:\\bin\\codex", Platform::Windows, {"C:\\bin\\codex", {"-v"}}},
      {".cmd", Platform::Windows, {".cmd", {"-v"}}},
      {"/usr/bin/codex.cmd", Platform::Linux, {"/usr/bin/codex.cmd", {"-v"}}},
      {"/usr/bin/codex", Platform::Linux, {"/usr/bin/codex", {"-v"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_command(c.path, "-v", c.platform), c.command) << c.path;
  }
}

TEST(AgentDetectionProbe, OutputLines) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // The bytes c2 a0 and e2 80 83 are U+00A0 and U+2003, white space that an ASCII trim would leave
  // in place. The byte ff cannot occur in UTF-8 and comes back as ef bf bd, the encoding of
  // U+FFFD.
  const Case cases[] = {
      {"", {}},
      {"\n \n\t\n", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"  1.2.3  \r\n", {"1.2.3"}},
      {"\xc2\xa0v\xe2\x80\x83\n", {"v"}},
      {"x\xffy\n", {"x\xef\xbf\xbdy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(output_lines(c.bytes), c.lines) << c.bytes;
}

class AgentDetectionProbeRun : public testing::DetectionTest {
 protected:
  // Each call writes its script to the same path, so calls must follow one another; block_on ends
  // a probe before the next script is written.
  std::optional<std::string> probe(const std::string& body,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto cli = work() / "cli";
    write_script(cli, body);
    return runtime_.block_on(probe_version(cli, "--version", timeout));
  }
};

TEST_F(AgentDetectionProbeRun, VersionFromStandardOutputThenStandardError) {
  struct Case {
    const char* body;
    std::optional<std::string> version;
  };
  // Standard error counts only when standard output has no non-blank line, so "out" wins although
  // "err" is written first. The exit status 3 does not spoil the answer "1.0".
  const Case cases[] = {
      {"echo; echo '  codex-cli 0.46.0  '", "codex-cli 0.46.0"},
      {"echo '2.0.14 (Claude Code)' >&2", "2.0.14 (Claude Code)"},
      {"echo err >&2; echo out", "out"},
      {"echo 1.0; exit 3", "1.0"},
      {"test \"$1\" = --version && echo got-arg", "got-arg"},
      {"exit 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probe(c.body), c.version) << c.body;
}

// The probe's environment reads the settings on first use: built on the blocking pool, so the
// runtime thread goes on while that read waits.
TEST_F(AgentDetectionProbeRun, EnvironmentIsBuiltOffTheRuntimeThread) {
  auto cli = work() / "cli";
  write_script(cli, "echo 4.5.6");
  // Without this a cached copy of the settings could serve the probe, and no reader would ever
  // arrive at the held file.
  config::clear_settings_cache();
  qb::testing::HeldFile settings(root() / "settings.json");
  // Spawned rather than blocked on: the probe cannot finish until this thread restores the file
  // below.
  auto probing = runtime_.spawn(probe_version(cli, "--version"));
  ASSERT_TRUE(settings.wait_for_reader());
  EXPECT_TRUE(qb::testing::runs_within(runtime_.executor()));
  settings.restore("{}");
  auto version = runtime_.block_on(probing.join());
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, "4.5.6");
}

TEST_F(AgentDetectionProbeRun, MissingOrNonExecutableProgramGivesNothing) {
  EXPECT_EQ(runtime_.block_on(probe_version(work() / "absent", "--version")), std::nullopt);
  // A file made by std::ofstream has no execute permission, so the start fails in spite of the
  // valid "#!" line.
  std::ofstream(work() / "plain") << "#!/bin/sh\necho 1\n";
  EXPECT_EQ(runtime_.block_on(probe_version(work() / "plain", "--version")), std::nullopt);
  EXPECT_TRUE(
      runtime_
          .block_on(command_output_lines((work() / "absent").string(), {}, std::chrono::seconds(5)))
          .empty());
}

TEST_F(AgentDetectionProbeRun, HangingProgramIsKilledWithItsChildrenAtTheTimeOut) {
  auto pids = work() / "pids";
  // The script notes the id of its background sleep, then its own, and waits well past the 300 ms.
  // Killing the script alone would leave the sleep running.
  auto version = probe(
      "sleep 60 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; wait",
      std::chrono::milliseconds(300));
  EXPECT_EQ(version, std::nullopt);
  std::istringstream in(qb::testing::read_file(pids));
  pid_t background = 0, script = 0;
  ASSERT_TRUE(in >> background >> script);
  // Five seconds is far less than the sleep's 60, so a process that has gone by then did not
  // simply run to its end.
  EXPECT_TRUE(qb::testing::gone_within(script, std::chrono::seconds(5)));
  EXPECT_TRUE(qb::testing::gone_within(background, std::chrono::seconds(5)));
}

TEST_F(AgentDetectionProbeRun, CommandOutputLinesKeepsOnlyStandardOutput) {
  auto cli = work() / "lines";
  write_script(cli, "printf 'one\\r\\n\\ntwo\\n'; echo noise >&2; exit 1");
  auto lines =
      runtime_.block_on(command_output_lines(cli.string(), {"view"}, std::chrono::seconds(10)));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace qb::agents::detection
