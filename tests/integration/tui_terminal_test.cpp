// The dashboard's terminal on a real pseudo-terminal: the exact bytes written when it is taken
// over and given back, raw mode seen from outside (no echo, no line buffering, no output
// processing), and the give-back when the program quits or is ended by SIGTERM or SIGHUP.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "core/pty/pty_test_support.h"
#include "core/pty/runtime.h"

namespace qb {
namespace {

using pty::testing::within;
using namespace std::chrono_literals;

const std::string kHelper = std::string(QB_HELPER_DIR) + "/tui_terminal_helper";
constexpr std::string_view kTakeOver = "\x1b[?1049h\x1b[?2004h\x1b[?1000h\x1b[?1006h";
constexpr std::string_view kGiveBack = "\x1b[?1006l\x1b[?1000l\x1b[?2004l\x1b[?1049l";
constexpr std::string_view kFrame = "\x1b[0m\x1b[2J\x1b[1;1Hframe\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

struct Run {
  std::string output;
  std::optional<std::uint32_t> exit_code;
};

// Runs the helper in `mode` on a terminal of its own, types "x" once it is in raw mode and,
// when `sig` is set, sends it once the helper waits; returns everything the terminal showed.
Run run_helper(const char* mode, int sig) {
  rt::Runtime rt;
  pty::runtime::SpawnRequest request;
  request.argv = {kHelper, mode};
  request.size = pty::TermSize{40, 10};
  auto p = pty::testing::start(rt, request);
  EXPECT_TRUE(p) << p.error().chained();
  if (!p) return {};
  Run run;
  EXPECT_EQ(within(rt, pty::testing::read_until(p->out, "raw:a\nb|", run.output)), true)
      << run.output;
  EXPECT_TRUE(p->input.send("x"));
  if (sig != 0) {
    EXPECT_EQ(within(rt, pty::testing::read_until(p->out, "waiting|", run.output)), true)
        << run.output;
    const auto pid = p->child->process_id();
    EXPECT_TRUE(pid);
    if (pid) ::kill(static_cast<pid_t>(*pid), sig);
  }
  // The output ends with the program.
  EXPECT_EQ(within(rt, pty::testing::read_until(p->out, "\x01never", run.output)), false);
  // The last run state is the exit, with its code.
  for (;;) {
    auto ev = within(rt, p->events.recv());
    EXPECT_TRUE(ev);
    if (!ev || !*ev) break;
    if ((*ev)->kind == pty::PtyRunState::Kind::Exited) run.exit_code = (*ev)->exit_code;
  }
  return run;
}

TEST(DashboardTerminal, QuitGivesTheTerminalBack) {
  const auto run = run_helper("quit", 0);
  const std::string want = "before\r\n" + std::string(kTakeOver) + "raw:a\nb|key:78|" +
                           std::string(kFrame) + std::string(kGiveBack) + std::string(kShowCursor) +
                           "after:a\r\nb\r\n";
  EXPECT_EQ(run.output, want);
  EXPECT_EQ(run.exit_code, 0u);
}

TEST(DashboardTerminal, EndingSignalsGiveTheTerminalBack) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    const auto run = run_helper("signal", c.sig);
    const std::string want = "before\r\n" + std::string(kTakeOver) + "raw:a\nb|key:78|" +
                             std::string(kFrame) + "waiting|" + std::string(kGiveBack) +
                             std::string(kShowCursor);
    EXPECT_EQ(run.output, want) << c.name;
    // The signal still ends the program after the give-back.
    EXPECT_EQ(run.exit_code, 128u + static_cast<unsigned>(c.sig)) << c.name;
  }
}

}  // namespace
}  // namespace qb
