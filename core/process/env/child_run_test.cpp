// Test label: concurrent

#include "core/process/env/child_run.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

#include "core/process/child.h"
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
  struct Case {
    std::string ending;            // how the shell goes on after starting its child
    std::optional<int> exit_code;  // the shell's, as reported
  };
  // The background child keeps the output pipe open in both cases; the shell itself either
  // waits for it or has already ended.
  for (const auto& c : std::vector<Case>{{"wait", std::nullopt}, {"exit 4", 4}}) {
    SCOPED_TRACE(c.ending);
    TempDir tmp;
    const auto pids = tmp / "pids";
    ChildSpec spec{.program = "/bin/sh",
                   .args = {"-c", "sleep 60 & echo $$ $! > '" + pids.string() + "'; " + c.ending},
                   .env = {},
                   .cwd = {}};
    const auto start = std::chrono::steady_clock::now();

    auto result = run_child_blocking(spec, 300ms);

    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->exit_code, c.exit_code);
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
}

TEST(ProcessEnvRun, OutputBeforeTheTimeOutIsKept) {
  ChildSpec spec{.program = "/bin/sh",
                 .args = {"-c", "printf partial; echo late-err >&2; exec sleep 60"},
                 .env = {},
                 .cwd = {}};

  auto result = run_child_blocking(spec, 300ms);

  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->out, "partial");
  EXPECT_EQ(result->err, "late-err\n");
  EXPECT_EQ(result->exit_code, std::nullopt);  // killed
}

TEST(ProcessEnvRun, ReadsBothStreamsTogetherPastThePipeCapacity) {
  // Far more than a pipe holds goes to standard error before anything reaches standard output:
  // a reader that drained one stream before the other would leave the child stuck.
  constexpr int kLines = 100000;  // 2 bytes each
  const std::string script = "yes e | head -n " + std::to_string(kLines) +
                             " >&2; yes o | head -n " + std::to_string(kLines) + "; exit 7";
  ChildSpec spec{
      .program = "/bin/sh", .args = {"-c", script}, .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = {}};

  auto result = run_child_blocking(spec, 20s);

  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->exit_code, 7);
  std::string out, err;
  for (int i = 0; i < kLines; ++i) {
    out += "o\n";
    err += "e\n";
  }
  EXPECT_EQ(result->out, out);
  EXPECT_EQ(result->err, err);
}

TEST(ProcessBlockingChild, WaitIsBoundedAndDroppingKillsTheGroup) {
  TempDir tmp;
  const auto pids = tmp / "pids";
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "sleep 60 & echo $$ $! > '" + pids.string() + "'; echo ready; wait"};
  cmd.out = Stdio::Piped;
  pid_t shell = 0;
  pid_t sleeper = 0;
  {
    auto child = BlockingChild::spawn(cmd);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_TRUE(child->id().has_value());
    // The line is written after the ids are stored.
    Fd out = child->take_stdout();
    ASSERT_TRUE(out);
    EXPECT_FALSE(child->take_stdout());
    char first = 0;
    ASSERT_EQ(::read(out.get(), &first, 1), 1);
    std::ifstream(pids) >> shell >> sleeper;
    ASSERT_GT(sleeper, 0);

    auto running = child->wait_until(BlockingChild::Clock::now() + 50ms);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(*running, std::nullopt);
    EXPECT_EQ(::kill(shell, 0), 0);
  }
  errno = 0;
  EXPECT_EQ(::kill(shell, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The background child was killed too (without a reaping init it lingers as a zombie).
  EXPECT_TRUE(qb::testing::ended_within(sleeper, 5s));
}

TEST(ProcessBlockingChild, KilledGroupIsReapedWithItsSignal) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "sleep 60"};
  auto child = BlockingChild::spawn(cmd);
  ASSERT_TRUE(child.has_value());

  child->kill_group();
  auto ended = child->wait_until(BlockingChild::Clock::now() + 10s);

  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGKILL);
  EXPECT_EQ(child->id(), std::nullopt);
  // Once reaped, the status is repeated.
  EXPECT_EQ(child->wait_until(BlockingChild::Clock::now())->value().signal, SIGKILL);
}

}  // namespace
}  // namespace qb::process::env
