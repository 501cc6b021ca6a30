// Test label: concurrent
#include "desktop/shell/window_process.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>

#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"

namespace qb::desktop::shell {
namespace {

using namespace std::chrono_literals;

// A stand-in window process: a shell script on the inherited socket 3 that writes every line
// it gets to the file "got" beside it. `after_page`: what it does once the page line came.
class FakeWindow {
 public:
  // The script first changes to its own folder, so "got" lands in the temporary directory whatever
  // folder the test runs in. It consumes the page line before after_page runs, so after_page sees
  // only later commands. Appending with >> means that several window processes started from one
  // FakeWindow add to the same log, in order.
  explicit FakeWindow(const std::string& after_page) {
    const auto script = dir_.path() / "window";
    qb::testing::write_file(script,
                            "#!/bin/sh\n"
                            "cd \"$(dirname \"$0\")\"\n"
                            "read -r line <&3; printf '%s\\n' \"$line\" >> got\n" +
                                after_page + "\n");
    ::chmod(script.c_str(), 0755);
    options_.program = script;
    options_.page_url = [] { return std::string("http://127.0.0.1:1/qb/#token=t"); };
  }

  WindowProcessOptions options() const { return options_; }
  // Joins the logged lines, ending each with a bar: the lines "show" and "quit" give "show|quit|".
  // Before a script has written anything the file does not exist and the answer is empty.
  std::string got() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / "got", ec)) return {};
    std::string all;
    for (const auto& line : qb::testing::read_lines(dir_.path() / "got")) all += line + "|";
    return all;
  }

 private:
  qb::testing::TempDir dir_{"fake-window"};
  WindowProcessOptions options_;
};

// Answers ready, then logs the commands until "quit".
constexpr const char* kObedient =
    "echo ready >&3\n"
    "while read -r line <&3; do printf '%s\\n' \"$line\" >> got; [ \"$line\" = quit ] && exit 0; "
    "done";

TEST(WindowProcessShell, TheWindowGetsItsPageThenTheCommandsAndEndsWhenClosed) {
  FakeWindow fake(kObedient);
  WindowProcessShell shell(fake.options());
  ASSERT_TRUE(shell.open_window(10s));
  const pid_t pid = shell.window_pid();
  ASSERT_GT(pid, 0);
  shell.show_main_window();
  // The channel carries one command per line, so the newline inside the script must arrive as a
  // backslash and an n; read -r keeps them as they are in the log.
  shell.run_script("a();\nb();");
  shell.hide_main_window();
  EXPECT_TRUE(qb::testing::gone_within(pid, 10s));
  // Polled, because the shell may notice the end a little after the process is gone.
  EXPECT_TRUE(qb::testing::eventually([&] { return shell.window_pid() == -1; }));
  EXPECT_EQ(fake.got(), "page http://127.0.0.1:1/qb/#token=t|show|script a();\\nb();|quit|");
  // Without a window a script is dropped and a show starts a new window process.
  shell.run_script("dropped()");
  shell.show_main_window();
  EXPECT_TRUE(qb::testing::eventually([&] { return shell.window_pid() > 0; }));
  EXPECT_NE(shell.window_pid(), pid);
  // Ending the loop before running it must not be lost: run_loop then returns 0 at once, after
  // ending the second window, which adds the last "quit" to the log.
  shell.end_loop(0);
  EXPECT_EQ(shell.run_loop(), 0);
  EXPECT_EQ(shell.window_pid(), -1);
  EXPECT_EQ(fake.got(),
            "page http://127.0.0.1:1/qb/#token=t|show|script a();\\nb();|quit|"
            "page http://127.0.0.1:1/qb/#token=t|show|quit|");
}

// Covers three ways to fail: a reason sent by the window process, whose escaped newline comes back
// as a real one; an exit without a word, reported by its status; and silence, which runs into the
// one second limit. The last script ignores SIGTERM, so only SIGKILL can make window_pid answer
// -1.
TEST(WindowProcessShell, AWindowThatCannotOpenSaysWhyAndLeavesNoProcess) {
  const struct {
    const char* name;
    std::string after_page;
    std::string error;
  } cases[] = {
      {"says why", "printf '%s\\n' 'failed no display\\nhere' >&3; exit 1", "no display\nhere"},
      {"ends first", "exit 3", "the window process ended (exit status 3)"},
      {"never answers, ignoring TERM", "trap '' TERM; while :; do sleep 1; done",
       "the window process did not make its window in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow fake(c.after_page);
    WindowProcessShell shell(fake.options());
    auto opened = shell.open_window(1s);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_EQ(shell.window_pid(), -1);
  }
}

// The script neither reads commands nor yields to SIGTERM, so "quit" and SIGTERM both have no
// effect and the end of the loop has to go on to SIGKILL. The first half kills the window from
// outside, and the shell must notice without being asked to do anything.
TEST(WindowProcessShell, ADeadWindowIsNoticedAndAStubbornOneIsKilledAtTheEnd) {
  FakeWindow fake("echo ready >&3; trap '' TERM; while :; do sleep 1; done");
  WindowProcessShell shell(fake.options());
  ASSERT_TRUE(shell.open_window(10s));
  const pid_t first = shell.window_pid();
  ::kill(first, SIGKILL);
  EXPECT_TRUE(qb::testing::eventually([&] { return shell.window_pid() == -1; }));
  EXPECT_TRUE(qb::testing::process_gone(first));

  shell.show_main_window();
  ASSERT_TRUE(qb::testing::eventually([&] { return shell.window_pid() > 0; }));
  const pid_t second = shell.window_pid();
  shell.end_loop(0);
  EXPECT_EQ(shell.run_loop(), 0);
  EXPECT_TRUE(qb::testing::process_gone(second));
}

// The script reports a click on the close button right after "ready". With a hook the decision is
// the program's and the window keeps running; with no hook the shell ends the window itself.
TEST(WindowProcessShell, TheCloseButtonGoesToTheHookOrEndsTheWindow) {
  FakeWindow fake(
      "echo ready >&3; echo close >&3\n"
      "while read -r line <&3; do [ \"$line\" = quit ] && exit 0; done");
  {
    WindowProcessShell shell(fake.options());
    std::atomic<int> closes = 0;
    // Set before open_window, since the close message follows "ready" immediately and would
    // otherwise find no hook.
    shell.set_hooks({[&] { ++closes; }, {}, {}});
    ASSERT_TRUE(shell.open_window(10s));
    EXPECT_TRUE(qb::testing::eventually([&] { return closes == 1; }));
    EXPECT_GT(shell.window_pid(), 0);
  }
  WindowProcessShell shell(fake.options());
  ASSERT_TRUE(shell.open_window(10s));
  EXPECT_TRUE(qb::testing::eventually([&] { return shell.window_pid() == -1; }));
}

}  // namespace
}  // namespace qb::desktop::shell
