/*
 * Tests the version and command text rules directly, the npm lookup against a script standing in
 * for npm, and the launcher calls against a temporary data directory. The coroutines are driven to
 * their end with Runtime::block_on. The last test is one sequence in which later steps rely on the
 * pin stored by the first, so the order of its blocks matters.
 */
#include "desktop/profiles/executables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config/settings.h"
#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "desktop/profiles/commands.h"

namespace qb::desktop::profiles {
namespace {

using json::Json;

TEST(AgentVersions, TokensAreComparedForInequalityOnly) {
  // The inputs cover text before and after the number, a leading "v", trailing "." and "_", and
  // texts without a digit.
  const std::pair<std::string, std::optional<std::string>> tokens[] = {
      {"codex-cli 0.46.0", "0.46.0"},     {"1.0.93 (Claude Code)", "1.0.93"},
      {"v2.1.0-beta.3.", "2.1.0-beta.3"}, {"version 7_", "7"},
      {"no digits", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& [text, token] : tokens) EXPECT_EQ(version_token(text), token) << text;

  struct Case {
    std::optional<std::string> installed, latest;
    std::optional<bool> update;
  };
  // An answer needs a token on both sides: "dev build" has no digit, so it gives none rather than
  // true.
  const Case cases[] = {
      {"codex-cli 0.46.0", "0.47.0", true},
      {"codex-cli 0.46.0", "0.46.0", false},
      {"0.48.0", "0.47.0", true},  // newer than published still differs
      {std::nullopt, "0.47.0", std::nullopt},
      {"dev build", "0.47.0", std::nullopt},
      {"0.46.0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_available(c.installed, c.latest), c.update)
        << c.installed.value_or("-") << " / " << c.latest.value_or("-");
  }
}

TEST(AgentVersions, HomebrewAndManualCopiesAreNotLookedUp) {
  rt::Runtime runtime;
  for (const char* source : {"homebrew_formula", "homebrew_cask", "manual_path", "app_bundled"}) {
    agents::detection::AgentCandidate candidate;
    candidate.source = source;
    candidate.version = "1.0.0";
    // The candidate has a package, so a missing package cannot be the reason for the empty answer.
    candidate.package = "@openai/codex";
    auto [latest, update] =
        runtime.block_on(latest_version_for_candidate("codex", candidate, "/nonexistent/npm"));
    EXPECT_FALSE(latest.has_value()) << source;
    EXPECT_FALSE(update.has_value()) << source;
  }
  runtime.stop();
}

TEST(AgentVersions, NpmIsAskedForTheCandidatesOwnPackageElseTheCatalogs) {
  qb::testing::TempDir dir{"fake-npm"};
  const auto record = dir.path() / "npm.args";
  const auto npm = dir.path() / "npm";
  // The script writes its arguments to a file, one per line, then prints a blank line and a padded
  // version. The lookup must skip the blank line and trim the other to "0.47.0".
  qb::testing::write_script(
      npm, "printf '%s\\n' \"$@\" > '" + record.string() + "'\nprintf '\\n  0.47.0  \\n'");
  rt::Runtime runtime;
  struct Case {
    std::optional<std::string> package;
    std::optional<std::string> installed;
    std::string asked;
    std::optional<bool> update;
  };
  // The cases are the catalog's package with an older install, the candidate's own package at the
  // same version, and an unknown installed version, where the newest is still reported but the
  // comparison is empty.
  const Case cases[] = {
      {std::nullopt, "codex-cli 0.46.0", "@openai/codex", true},
      {"@my/fork", "0.47.0", "@my/fork", false},
      {std::nullopt, std::nullopt, "@openai/codex", std::nullopt},
  };
  for (const auto& c : cases) {
    agents::detection::AgentCandidate candidate;
    candidate.source = "npm_global";
    candidate.package = c.package;
    candidate.version = c.installed;
    auto [latest, update] =
        runtime.block_on(latest_version_for_candidate("codex", candidate, npm.string()));
    EXPECT_EQ(latest, "0.47.0");
    EXPECT_EQ(update, c.update) << c.asked;
    // The script overwrites the record at each run, so it holds this case's arguments only.
    EXPECT_EQ(qb::testing::read_lines(record),
              (std::vector<std::string>{"view", c.asked, "version"}));
  }
  runtime.stop();
}

TEST(AgentUpdates, FailureTextsAndCommandsThatNeedConfirmation) {
  // Lines of blanks or a bare carriage return count as empty, in both streams.
  EXPECT_EQ(update_failure_text("\n  \n", "  \r\n"), "agent update failed");
  // Standard error wins although standard output has text as well, and the line comes back
  // trimmed.
  EXPECT_EQ(update_failure_text("\n  npm ERR! 404  \n later", "out first"), "npm ERR! 404");
  EXPECT_EQ(update_failure_text("", "\n done \n"), "done");

  // The last two need no confirmation: "||" is no pipe, and in "grep sh" the shell's name is only
  // an argument.
  const std::pair<const char*, bool> commands[] = {
      {"npm install -g @openai/codex@latest", false},
      {"curl -fsSL https://example.test/install.sh | bash", true},
      {"curl -fsSL https://example.test/install.sh | sudo /bin/sh -s -- --yes", true},
      {"wget -qO- https://example.test/i|sh", true},
      {"brew upgrade x || npm i -g x", false},
      {"cat notes | grep sh", false},
  };
  for (const auto& [command, needs] : commands) {
    EXPECT_EQ(pipes_into_shell(command), needs) << command;
  }
}

// Gives each test its own data directory and runtime, and counts the change notices in `changes_`.
class ExecutableCommands : public ::testing::Test {
 protected:
  void TearDown() override {
    runtime_.stop();
    // The settings cache outlives the fixture; left filled, it could hand this directory's
    // settings to the next test.
    config::clear_settings_cache();
  }
  Answer run(boost::asio::awaitable<Answer> body) { return runtime_.block_on(std::move(body)); }
  // Reads the file from disk each time, so the checks see what was really saved and not a cached
  // copy.
  Json settings() const {
    return *json::parse(qb::testing::read_file(data_.path() / "settings.json"));
  }
  // A success is turned into text too, so a call that should have failed shows its answer in the
  // mismatch.
  static std::string error_of(const Answer& answer) {
    return answer ? "(no error: " + answer->dump() + ")" : answer.error();
  }

  // Declared before the variable that takes its path, and so destroyed after it: the environment
  // is restored before the directory goes.
  qb::testing::TempDir data_{"executables"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  int changes_ = 0;
};

TEST_F(ExecutableCommands, PinningTrimsChecksAndStoresUnderTheCatalogId) {
  // The folder name has a space, which must survive the trimming of the outer blanks. The script
  // prints a version and is made executable so that it can be run.
  const auto exe = data_.file("my bin/claude", "#!/bin/sh\necho '9.9.9 (Claude Code)'\n");
  std::filesystem::permissions(exe, std::filesystem::perms(0755));
  const Changed changed = [this] { ++changes_; };

  Json call = Json::object();
  // An alias on purpose: the pin must appear under "claude" in the settings.
  call["agentId"] = "claude-code";
  call["executablePath"] = "  " + exe.string() + "  ";
  auto pinned = run(launcher_set_agent_executable_path(call, changed));
  ASSERT_TRUE(pinned.has_value()) << pinned.error();
  Json stored = settings()["launcher"]["agents"]["claude"]["executable"];
  EXPECT_EQ(stored["path"], exe.string());
  EXPECT_EQ(stored["source"], "manual_path");
  // This text is the script's own output, so the pinned file was run to learn its version.
  EXPECT_EQ(stored["version"], "9.9.9 (Claude Code)");
  EXPECT_EQ(changes_, 1);

  // The resolution lists the pinned executable once, in use.
  Json resolution_call = Json::object();
  resolution_call["agentId"] = "claude";
  auto resolution = run(launcher_agent_executable_resolution(resolution_call));
  ASSERT_TRUE(resolution.has_value()) << resolution.error();
  EXPECT_EQ((*resolution)["configuredPath"], exe.string());
  EXPECT_EQ((*resolution)["selected"]["path"], exe.string());
  EXPECT_EQ((*resolution)["selected"]["selected"], true);
  EXPECT_EQ((*resolution)["candidates"][0]["latestVersion"], nullptr);

  // A folder, an unknown agent, and a latest-version ask of a manual copy.
  call["executablePath"] = data_.path().string();
  EXPECT_EQ(error_of(run(launcher_set_agent_executable_path(call, changed))),
            "executable path is not a file: " + data_.path().string());
  call["agentId"] = "nobody";
  EXPECT_EQ(error_of(run(launcher_set_agent_executable_path(call, changed))),
            "unknown agent: 'nobody'");
  Json latest_call = Json::object();
  latest_call["agentId"] = "claude";
  latest_call["executablePath"] = " " + exe.string();
  auto latest = run(launcher_agent_executable_latest(latest_call));
  ASSERT_TRUE(latest.has_value()) << latest.error();
  // The path comes back without its leading blank. Both other values are null because the source
  // is manual_path, for which npm is not asked.
  EXPECT_EQ(*latest, *json::parse(R"({"path":")" + exe.string() +
                                  R"(","latestVersion":null,"updateAvailable":null})"));

  // A manual copy has no update command; a path that is no file is refused first.
  Json update = Json::object();
  update["agentId"] = "claude";
  update["executablePath"] = exe.string();
  EXPECT_EQ(error_of(run(launcher_update_agent(update))), "no update command for Manual path");
  // A blank path does not fall back to the selected executable. It trims to nothing, so the error
  // ends after the colon.
  update["executablePath"] = " ";
  EXPECT_EQ(error_of(run(launcher_update_agent(update))), "executable path is not a file: ");

  // Clearing the pin is announced too.
  call["agentId"] = "claude";
  // JSON null counts as no path, which clears the pin.
  call["executablePath"] = nullptr;
  ASSERT_TRUE(run(launcher_set_agent_executable_path(call, changed)).has_value());
  // It does not matter which level is gone: the launcher object, its agents or the "claude" entry
  // may be missing.
  EXPECT_FALSE(settings().contains("launcher") && settings()["launcher"].contains("agents") &&
               settings()["launcher"]["agents"].contains("claude"));
  // One notice for the pin and one for the clear; the refused calls in between added none.
  EXPECT_EQ(changes_, 2);
}

}  // namespace
}  // namespace qb::desktop::profiles
