/*
 * Tests the launch steps one by one: the environment helpers, what launch_direct prepares or
 * refuses, the text of the log line, and runs of launch_in_terminal. Scripts written by the tests
 * take the launcher's place, so no terminal window is needed. Both fixtures point
 * QUILLBAY_DATA_DIR at a temporary folder, which keeps preferences and launch profile files away
 * from the real data folder.
 */
#include "desktop/profiles/launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/config/settings.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::desktop::profiles {
namespace {

TEST(LaunchEnvironment, LaunchVariablesAreNeverDoubledAndTheBridgeBypassFollowsThem) {
  // The old entries stand on both sides of A, which shows that other entries survive the removal
  // and that the new ones go to the end. EnvList compares in order, so the sequence is tested too.
  EnvList env = {{"QUILLBAY_LAUNCH_ID", "stale"},
                 {"A", "1"},
                 {"QUILLBAY_PROFILE_ID", "old"},
                 {"QUILLBAY_LAUNCH_TARGET", "x"}};
  launch_env(env, std::string("work"), "codex", "id-1");
  EXPECT_EQ(env, (EnvList{{"A", "1"},
                          {"QUILLBAY_LAUNCH_ID", "id-1"},
                          {"QUILLBAY_PROFILE_ID", "work"},
                          {"QUILLBAY_LAUNCH_TARGET", "codex"}}));
  EnvList direct;
  launch_env(direct, std::nullopt, "claude", "id-2");
  EXPECT_EQ(direct,
            (EnvList{{"QUILLBAY_LAUNCH_ID", "id-2"}, {"QUILLBAY_LAUNCH_TARGET", "claude"}}));
  EnvList bypass;
  bridge_bypass_env(bypass);
  // Written out instead of using kNoProxyHosts, so that a change to the constant makes the test
  // fail.
  const std::string hosts = "localhost,127.0.0.1,::1,0.0.0.0,127.0.0.0/8";
  EXPECT_EQ(bypass, (EnvList{{"HTTP_PROXY", ""},
                             {"HTTPS_PROXY", ""},
                             {"ALL_PROXY", ""},
                             {"http_proxy", ""},
                             {"https_proxy", ""},
                             {"all_proxy", ""},
                             {"NO_PROXY", hosts},
                             {"no_proxy", hosts}}));
}

// Gives each test a data folder of its own. data_ must be declared before data_env_, whose
// initializer reads its path; members are destroyed in reverse, so the variable's scope ends
// before the folder object goes.
class DirectLaunch : public ::testing::Test {
 protected:
  // Settings cached from this test's folder would otherwise still be there for the next test in
  // the process.
  void TearDown() override { config::clear_settings_cache(); }
  // A launch that was prepared against expectation becomes text with its command, so a failed
  // comparison shows what was prepared.
  static std::string error_of(const std::expected<terminal::TerminalLaunch, std::string>& r) {
    return r ? "(prepared: " + r->command + ")" : r.error();
  }
  qb::testing::TempDir data_{"direct-launch"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
};

TEST_F(DirectLaunch, PreparationRefusesWhatItCannotLaunch) {
  ::qb::profiles::ProfileDef profile;
  profile.id = "p";
  profile.label = "P";
  struct Case {
    DirectLaunchRequest request;
    std::string error;
  };
  // The rows stop at different checks of launch_direct: the missing target, the parsing of a
  // profile's target, the registry lookup, the resume form and the desktop app rule. The kiro row
  // ends before its program is resolved, so the test does not need that agent installed.
  const Case cases[] = {
      {{std::nullopt, std::nullopt, "l", std::nullopt}, "launch target is required"},
      {{"cursor", profile, "l", std::nullopt}, "unsupported launch target: 'cursor'"},
      {{"claude-code", std::nullopt, "l", std::nullopt},
       "agent 'claude-code' not found in the agent registry"},
      {{"kiro", std::nullopt, "l", "s-1"}, "resume launch is not supported for agent 'kiro'"},
      {{"codex-desktop", std::nullopt, "l", std::nullopt},
       "ChatGPT Desktop (Codex) is a desktop app, which this platform does not launch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(launch_direct(c.request)), c.error) << c.request.launch_target.value_or("-");
  }
}

TEST_F(DirectLaunch, AgentsWithoutAProfileGetTheirOwnCommandAndTheBuiltInOneTheDashboard) {
  auto cursor = launch_direct({"cursor", std::nullopt, "l-1", std::nullopt});
  ASSERT_TRUE(cursor.has_value()) << cursor.error();
  // Launch variables are set only for a profile or the built-in agent, so this list is empty
  // although a launch id was given.
  EXPECT_TRUE(cursor->env.empty());
  EXPECT_TRUE(cursor->window_label.ends_with(" (direct)")) << cursor->window_label;
  EXPECT_TRUE(std::filesystem::is_directory(cursor->workspace));

  // The space in the file name shows that the command is the plain path, without quoting or
  // splitting.
  const auto tui = data_.file("qb tui", "#!/bin/sh\n");
  qb::testing::ScopedEnv tui_env{"QUILLBAY_QB_TUI_BIN", tui.string()};
  auto resumed = launch_direct({"qb-agent", std::nullopt, "l-2", "s-9"});
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(resumed->command, tui.string());
  EXPECT_TRUE(resumed->args.empty());
  EXPECT_TRUE(resumed->window_label.ends_with(" (resume)")) << resumed->window_label;
  // The session id follows the launch variables, and there is no QUILLBAY_PROFILE_ID because the
  // request has no profile.
  EXPECT_EQ(resumed->env, (EnvList{{"QUILLBAY_LAUNCH_ID", "l-2"},
                                   {"QUILLBAY_LAUNCH_TARGET", "qb-agent"},
                                   {"QUILLBAY_SESSION_ID", "s-9"}}));
}

TEST(LaunchInvocation, TheLogLineNamesTheLaunchAndMarksWhatIsAbsent) {
  terminal::TerminalLaunch launch;
  launch.command = "/usr/bin/codex";
  // Covers both escaped characters and the empty argument: model="gpt \x" must be logged as
  // model=\"gpt \\x\", and the empty one as a pair of quotes.
  launch.args = {"-c", R"(model="gpt \x")", ""};
  launch.workspace = "/home/a/my project";
  const auto profile = terminal::LaunchIdentity::for_profile("codex", "work", std::nullopt);
  EXPECT_EQ(
      launch_invocation_text("/opt/qb/qb_launch", "/d/launch-profiles/l.json", launch, profile),
      R"([launcher] invoking qb-launch path=/opt/qb/qb_launch profile=/d/launch-profiles/l.json )"
      R"(agent=codex profile_id=work launch_target=codex command=/usr/bin/codex )"
      R"(args=["-c", "model=\"gpt \\x\"", ""] workspace=/home/a/my project)");

  // An identity made for an agent alone has neither profile nor launch target, so both show as
  // <direct>; the session id does not appear in the line at all.
  const auto direct = terminal::LaunchIdentity::for_agent("claude", "s-1");
  EXPECT_EQ(launch_invocation_text("/q", "/f", terminal::TerminalLaunch{}, direct),
            "[launcher] invoking qb-launch path=/q profile=/f agent=claude profile_id=<direct> "
            "launch_target=<direct> command=<default> args=[] workspace=<default>");
}

// Holds a minimal launch and the paths it uses. launcher_ is only a path at first: a test that
// wants a launcher to run must write a script there.
class LaunchInTerminal : public ::testing::Test {
 protected:
  LaunchInTerminal() {
    launch_.command = "codex";
    launch_.workspace = data_.dir("project");
    launch_.window_label = "Codex";
  }
  // The profile files left in the launch profiles folder.
  std::vector<std::filesystem::path> left_over() const {
    std::vector<std::filesystem::path> files;
    // With an error_code, a folder that is missing or is a plain file gives an empty iteration
    // instead of an exception, so it counts as nothing left over.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(profiles_dir_, ec))
      files.push_back(entry.path());
    return files;
  }

  qb::testing::TempDir data_{"launch-in-terminal"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  std::filesystem::path profiles_dir_ = data_.path() / "launch-profiles";
  std::filesystem::path launcher_ = data_.path() / "qb_launch";
  terminal::TerminalLaunch launch_;
  terminal::LaunchIdentity identity_ = terminal::LaunchIdentity::for_agent("codex", std::nullopt);
};

TEST_F(LaunchInTerminal, LogsTheInvocationAndTheStartedLauncher) {
  const auto pid_file = data_.path() / "launcher.pid";
  // $$ is the script's own process id, the number the log line must carry. $1 is "--profile-path"
  // and $2 the file, which the script deletes as a real launch would.
  qb::testing::write_script(launcher_, "echo $$ > '" + pid_file.string() + "'\nrm -f \"$2\"");
  log::CaptureSink logs;
  ASSERT_TRUE(launch_in_terminal(launcher_, launch_, identity_, "l-1").has_value());
  const auto file = profiles_dir_ / "l-1.json";
  EXPECT_TRUE(logs.contains(launch_invocation_text(launcher_, file, launch_, identity_)));
  std::string pid = qb::testing::read_file(pid_file);
  // Drops the newline that echo adds: in "123\n" the last other character is at 2, so the erase
  // starts at 3.
  pid.erase(pid.find_last_not_of('\n') + 1);
  EXPECT_TRUE(logs.contains("[launcher] qb-launch spawned pid=" + pid)) << pid;
}

TEST_F(LaunchInTerminal, EveryFailureIsReportedAndLeavesNoProfileFile) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  };
  // The order matters. The first case needs launcher_ not to exist yet, and the last one puts a
  // plain file where the profiles folder was, after which no further case could write its profile
  // file.
  const Case cases[] = {
      {"the launcher cannot be started", [] {},
       "invoke qb-launch at " + launcher_.string() + ": " +
           platform::os_error_text(std::make_error_code(std::errc::no_such_file_or_directory))},
      {"the launcher reports an early failure",
       [this] {
         // The expected text lacks both the prefix and the status 3, as launcher_error uses the
         // status only when the report is empty.
         qb::testing::write_script(launcher_, "echo 'qb-launch: no terminal found' >&2\nexit 3");
       },
       "no terminal found"},
      {"a path that is not valid UTF-8",
       [this] { launch_.cleanup_paths = {data_.path() / "settings-\xff.json"}; },
       "serialize qb-launch profile: path contains invalid UTF-8 characters"},
      {"the profiles folder cannot be made",
       [this] {
         std::filesystem::remove_all(profiles_dir_);
         qb::testing::write_file(profiles_dir_, "not a folder");
       },
       "create " + profiles_dir_.string() + ": " +
           platform::os_error_text(std::make_error_code(std::errc::not_a_directory))},
  };
  for (const auto& c : cases) {
    c.setup();
    auto launched = launch_in_terminal(launcher_, launch_, identity_, "l-2");
    EXPECT_EQ(launched ? "(launched)" : launched.error(), c.error) << c.name;
    EXPECT_TRUE(left_over().empty()) << c.name;
    // Resets what a setup may have changed: the next case starts with a launcher that succeeds and
    // no cleanup paths, so an error can only come from its own setup.
    qb::testing::write_script(launcher_, "exit 0");
    launch_.cleanup_paths.clear();
  }
}

}  // namespace
}  // namespace qb::desktop::profiles
