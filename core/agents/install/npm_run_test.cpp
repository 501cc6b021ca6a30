/*
 * Runs the npm runner against a real node process that executes a small script in place of npm.
 * The first script argument selects a behaviour, and the tests compare the collected bytes, the
 * reported lines, the exit code and the errors with what that behaviour writes. Most tests use the
 * fixture's run, which prepares the command by hand; the last one goes through the npm lookup as
 * well. Process ids printed by the script let the cancellation test check that the processes
 * really ended.
 */
#include "core/agents/install/npm_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "core/agents/install/fake_npm_test_support.h"
#include "core/rt/runtime.h"
#include "core/testing/processes.h"

namespace qb::agents::install {
namespace {

using namespace std::chrono_literals;
using qb::testing::TempDir;

// The mode is process.argv[2], the first argument after the script path. In "tree" the sleeper is
// detached, which gives it a process group of its own, so ending npm's group alone would leave it
// alive; the interval keeps the parent running until it is killed.
constexpr const char* kFakeNpm = R"JS(
const { spawn } = require('child_process');
const out = (s) => process.stdout.write(s);
const err = (s) => process.stderr.write(s);
switch (process.argv[2]) {
  case 'quiet':
    process.exit(3);
  case 'lines':
    out('one\r\n'); out('\n'); err('warn 1\n'); out('two\n'); err('warn 2');
    process.exit(1);
  case 'burst':
    for (let i = 0; i < 20000; i++) err(`npm ERR! line ${i}\n`);
    err('npm ERR! final\n');
    process.exitCode = 1;  // node ends once the pipe has taken everything
    break;
  case 'args':
    out(JSON.stringify({ args: process.argv.slice(2), cwd: process.cwd(),
                         stdin_closed: require('fs').readFileSync(0).length === 0 }) + '\n');
    break;
  case 'tree': {
    const c = spawn('sleep', ['60'], { detached: true, stdio: 'ignore' });
    out(`pids ${process.pid} ${c.pid}\n`);
    setInterval(() => {}, 1000);
  }
}
)JS";

class NpmRun : public ::testing::Test {
 protected:
  struct Outcome {
    std::expected<NpmRunOutput, InstallError> result;
    std::vector<std::string> reported;
  };

  // Blocks until the run is over, so the callback may refer to local variables here and in the
  // caller. `also` sees each line after it was recorded.
  Outcome run(std::string mode, CancelFlag cancel = nullptr,
              std::function<void(std::string_view)> also = {},
              std::chrono::steady_clock::duration limit = kNpmRunLimit) {
    // Only PATH is set in the child's environment, and the script path comes before the mode,
    // which puts the mode at argv[2].
    process::env::ChildSpec spec{testing::real_node().string(),
                                 {script_.string(), std::move(mode)},
                                 {{"PATH", testing::system_path()}},
                                 dir_.path()};
    std::vector<std::string> reported;
    ProgressFn progress = [&](std::string_view line) {
      reported.emplace_back(line);
      if (also) also(line);
    };
    auto result = runtime_.block_on(run_npm_command(std::move(spec), progress, cancel, limit));
    return {std::move(result), std::move(reported)};
  }

  static std::vector<std::string> of_stream(const std::vector<std::string>& lines,
                                            std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

  TempDir dir_;
  // Uses dir_, which must stay declared before it because members are initialised in declaration
  // order.
  std::filesystem::path script_ = dir_.file("npm-cli.js", kFakeNpm);
  rt::Runtime runtime_;
};

TEST_F(NpmRun, CollectsLinesPerStreamAndReportsThemInOrder) {
  auto quiet = run("quiet");
  // A non-zero exit code is still a result, not an error: the runner does not judge it.
  ASSERT_TRUE(quiet.result) << quiet.result.error().chained();
  EXPECT_EQ(quiet.result->exit_code, 3u);
  EXPECT_EQ(quiet.result->stdout_bytes, "");
  EXPECT_EQ(quiet.result->stderr_bytes, "");
  EXPECT_TRUE(quiet.reported.empty());

  auto lines = run("lines");
  ASSERT_TRUE(lines.result) << lines.result.error().chained();
  EXPECT_EQ(lines.result->exit_code, 1u);
  // "one\r\n" loses its "\r" and the bare "\n" stays as an empty line. On standard error the
  // unterminated "warn 2" gains a "\n".
  EXPECT_EQ(lines.result->stdout_bytes, "one\n\ntwo\n");
  EXPECT_EQ(lines.result->stderr_bytes, "warn 1\nwarn 2\n");
  // The two pipes are read independently, so order is checked only within a stream; the total of 5
  // then shows that nothing else was reported.
  EXPECT_EQ(of_stream(lines.reported, "stdout: "),
            (std::vector<std::string>{"stdout: one", "stdout: ", "stdout: two"}));
  EXPECT_EQ(of_stream(lines.reported, "stderr: "),
            (std::vector<std::string>{"stderr: warn 1", "stderr: warn 2"}));
  EXPECT_EQ(lines.reported.size(), 5u);
}

// Writes far more than one 8 KiB read just before the exit, so a run that returned on the exit
// alone could lose the end.
TEST_F(NpmRun, KeepsTheLastLinesWrittenJustBeforeExit) {
  auto burst = run("burst");
  ASSERT_TRUE(burst.result) << burst.result.error().chained();
  EXPECT_EQ(burst.result->exit_code, 1u);
  const auto& err = burst.result->stderr_bytes;
  // 20000 numbered lines and the final one.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 20001);
  EXPECT_TRUE(err.ends_with("npm ERR! line 19999\nnpm ERR! final\n"));
  ASSERT_FALSE(burst.reported.empty());
  // This mode writes nothing to standard output, so the last report has to be the last error line.
  EXPECT_EQ(burst.reported.back(), "stderr: npm ERR! final");
}

TEST_F(NpmRun, CancellationAndTheTimeLimitEndTheWholeTree) {
  struct Case {
    const char* name;
    bool cancel;
    std::chrono::steady_clock::duration limit;
    std::errc code;
    const char* message;
  };
  const Case cases[] = {
      {"cancelled", true, kNpmRunLimit, std::errc::interrupted, "install cancelled"},
      {"timed out", false, 1s, std::errc::timed_out, "npm did not finish within 1 s"},
  };
  for (const auto& c : cases) {
    // Declared outside the run because the runner only borrows the pointer.
    std::atomic<bool> flag{false};
    pid_t npm = 0, sleeper = 0;
    auto got = run(
        "tree", &flag,
        [&](std::string_view line) {
          std::istringstream in{std::string(line)};
          std::string stream, word;
          // A report reads "stdout: pids 12 34", so the first word is the stream name. The flag is
          // raised only once both ids are read, which guarantees that the sleeper exists when the
          // kill starts.
          if (in >> stream >> word >> npm >> sleeper && word == "pids" && c.cancel) flag = true;
        },
        c.limit);
    ASSERT_FALSE(got.result) << c.name;
    EXPECT_EQ(got.result.error().chained(), c.message) << c.name;
    EXPECT_EQ(got.result.error().code(), std::make_error_code(c.code)) << c.name;
    // An id still at 0 would mean the line never arrived, and the checks below would say nothing
    // about the tree.
    ASSERT_GT(npm, 0) << c.name;
    ASSERT_GT(sleeper, 0) << c.name;
    // The ends are awaited for up to 5 s.
    EXPECT_TRUE(qb::testing::ended_within(npm, 5s)) << c.name;
    EXPECT_TRUE(qb::testing::ended_within(sleeper, 5s)) << c.name;
  }
}

TEST_F(NpmRun, RunsTheResolvedNpmScriptWithArgumentsInTheWorkingFolder) {
  TempDir npm_home;
  auto env = testing::install_fake_npm(npm_home, kFakeNpm);
  const auto work = dir_.dir("prefix");
  // An empty progress function and a null flag are both accepted.
  auto got = runtime_.block_on(run_npm_install({"args", "pi-acp@1.0.0"}, work, {}, nullptr, env));
  ASSERT_TRUE(got) << got.error().chained();
  EXPECT_EQ(got->exit_code, 0u);
  const auto doc = nlohmann::json::parse(got->stdout_bytes);
  // "args" is both npm's first argument and the script's mode, so this also shows that the lookup
  // puts nothing before the caller's arguments.
  EXPECT_EQ(doc["args"], (nlohmann::json{"args", "pi-acp@1.0.0"}));
  EXPECT_EQ(doc["cwd"], work.string());
  EXPECT_EQ(doc["stdin_closed"], true);

  // Without node on the search path nothing is started.
  auto none = runtime_.block_on(run_npm_install(
      {"install"}, work, {}, nullptr, process::env::EnvMap{{"PATH", dir_.dir("empty").string()}}));
  ASSERT_FALSE(none);
}

}  // namespace
}  // namespace qb::agents::install
