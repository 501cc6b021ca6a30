// Test label: concurrent

#include "core/process/env/child_run.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"

namespace qb::process::env {
namespace {

using namespace std::chrono_literals;
using qb::testing::TempDir;

TEST(ProcessEnvRun, CollectsOutputExitCodeAndUsesOnlyTheGivenEnvironment) {
  TempDir tmp;
  tmp.script(
      "bin/tool",
      "pwd; echo \"$FOO|${HOME:-unset}|${QUILLBAY_CHILD_RUN##*:}\"; echo oops >&2; exit 3\n");
  ChildSpec spec{.program = "tool",
                 .args = {},
                 .env = {{"PATH", "/nonexistent:" + (tmp / "bin").string()}, {"FOO", "bar"}},
                 .cwd = tmp.path()};

  auto result = run_child_blocking(spec, 10s);

  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Besides the given variables the child sees only the run marker.
  EXPECT_EQ(result->out, tmp.path().string() + "\nbar|unset|child\n");
  EXPECT_EQ(result->err, "oops\n");
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_FALSE(result->timed_out);
}

TEST(ProcessEnvRun, ProgramMissingFromTheChildPathDoesNotStart) {
  // "sh" is on this program's own PATH but not on the child's.
  auto result = run_child_blocking(
      {.program = "sh", .args = {}, .env = {{"PATH", "/nonexistent"}}, .cwd = {}}, 10s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);

  auto not_executable =
      run_child_blocking({.program = "/dev/null", .args = {}, .env = {}, .cwd = {}}, 10s);
  EXPECT_FALSE(not_executable.has_value());
}

TEST(ProcessEnvRun, TimeOutKillsTheWholeGroup) {
  TempDir tmp;
  const auto pids = tmp / "pids";
  // The shell and a background child of it both stay alive and keep the output pipe open.
  ChildSpec spec{.program = "/bin/sh",
                 .args = {"-c", "sleep 60 & echo $$ $! > '" + pids.string() + "'; wait"},
                 .env = {},
                 .cwd = {}};
  const auto start = std::chrono::steady_clock::now();

  auto result = run_child_blocking(spec, 300ms);

  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->exit_code, std::nullopt);
  pid_t shell = 0;
  pid_t sleeper = 0;
  std::ifstream(pids) >> shell >> sleeper;
  ASSERT_GT(shell, 0);
  errno = 0;
  EXPECT_EQ(::kill(shell, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The background child was killed too (without a reaping init it lingers as a zombie).
  EXPECT_TRUE(qb::testing::ended_within(sleeper, 5s));
}

}  // namespace
}  // namespace qb::process::env
