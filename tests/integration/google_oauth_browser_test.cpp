// The default-browser opener with real child processes standing in for xdg-open.

#include <gtest/gtest.h>

#include <string>

#include "core/process/env/browser.h"
#include "core/rt/runtime.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::process::env::browser {
namespace {

using namespace std::chrono_literals;
using Kind = OpenFailure::Kind;

// Runs the browser-open command with small scripts in place of a real opener and checks what the
// child received or how its failure is classified. Both tests go through run(), which blocks on
// the coroutine and returns its result.
class BrowserOpener : public ::testing::Test {
 protected:
  std::expected<void, OpenFailure> run(const std::string& program, std::string url,
                                       std::chrono::milliseconds timeout = 10s) {
    Command command{program, {std::move(url)}};
    return runtime_.block_on(run_open_command(std::move(command), timeout));
  }

  rt::Runtime runtime_;
  testing::TempDir dir_{"browser"};
};

TEST_F(BrowserOpener, UrlReachesTheCommandAsOneUntouchedArgument) {
  const auto args = dir_ / "args";
  // printf repeats its format for each argument, so one argument gives "1|<url>|".
  const auto opener =
      dir_.script("xdg-open", "printf '%s|' \"$#\" \"$@\" > '" + args.string() + "'");
  // Contains '&', "$(id)", backquotes and quotes, which a shell would interpret if the command
  // line passed through one.
  const std::string url = "https://accounts.test/auth?a=1&b=$(id)`x`;c='d' \"e\"";
  ASSERT_TRUE(run(opener.string(), url));
  EXPECT_EQ(testing::read_file(args), "1|" + url + "|");
}

TEST_F(BrowserOpener, FailuresSayWhetherItStartedEndedBadlyOrHung) {
  const auto failing = dir_.script("fails", "exit 3");
  auto exited = run(failing.string(), "https://x.test/");
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().kind, Kind::Exit);
  EXPECT_EQ(exited.error().exit_code, 3u);

  auto missing = run((dir_ / "no-such-opener").string(), "https://x.test/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Start);
  EXPECT_TRUE(missing.error().start_error);

  // exec replaces the shell with sleep, so the hanging program is the child itself and not a
  // grandchild.
  const auto hanging = dir_.script("hangs", "exec sleep 600");
  // Far below the 600 s sleep, so only the timeout can end this run.
  auto hung = run(hanging.string(), "https://x.test/", 200ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, Kind::TimedOut);
}

}  // namespace
}  // namespace qb::process::env::browser
