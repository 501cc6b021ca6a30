/*
 * Pins down the back-off schedule, the exit classification and the error texts through tables of
 * inputs and expected results. The functions under test need no running child or clock, so each
 * case is a plain call.
 */
#include "core/process/supervisor/types.h"

#include <gtest/gtest.h>

#include <limits>

namespace qb::process::supervisor {
namespace {

using namespace std::chrono_literals;

TEST(ProcessBackoff, DoublesFromBaseUpToFiveMinutes) {
  std::uint32_t attempts = 0;
  std::vector<std::uint64_t> delays;
  // One counter is passed through all nine calls, so the doubling comes from the function
  // advancing it. The seventh call would give 5 * 2^6 = 320 s and is the first to hit the cap.
  for (int i = 0; i < 9; ++i) delays.push_back(backoff_delay_secs(5s, attempts));
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  EXPECT_EQ(attempts, 9u);

  struct Case {
    Duration base;
    std::uint32_t attempts;
    std::uint64_t secs;
  };
  // The 1500 ms case shows that the fraction is dropped after doubling: 1500 ms * 2 = 3 s, whereas
  // dropping it first would give 2.
  for (const auto& c : {
           Case{500ms, 0, 0},                                         // fraction dropped
           Case{1500ms, 1, 3},                                        // 3.0 s
           Case{300001ms, 0, 300},                                    // above the cap by a fraction
           Case{std::chrono::hours(1000000), 0, 300},                 // overflows
           Case{1s, 40, 300},                                         // exponent stops at 16
           Case{1s, std::numeric_limits<std::uint32_t>::max(), 300},  // count saturates
       }) {
    // The function advances its argument in place, so each case works on a copy and c.attempts
    // stays available for the check below.
    std::uint32_t n = c.attempts;
    EXPECT_EQ(backoff_delay_secs(c.base, n), c.secs) << c.base.count() << " " << c.attempts;
    // The count goes on growing past the exponent limit, 40 to 41 here, and stands still only at
    // the largest value.
    EXPECT_EQ(
        n, c.attempts == std::numeric_limits<std::uint32_t>::max() ? c.attempts : c.attempts + 1);
  }
}

TEST(ProcessExitReason, ClassifiesBridgeOutcomeAndStatus) {
  struct Case {
    BridgeOutcome outcome;
    std::optional<ExitStatus> status;
    std::string text;
    bool clean;
  };
  // The first two rows set outcome and status against each other to show that the outcome decides.
  // The 0xC0000005 row goes through int, where it is negative, and must come back as the unsigned
  // hexadecimal value. The signal row leaves the code empty, and the last row has no status at
  // all.
  const std::vector<Case> cases{
      {BridgeOutcome::cancelled(), ExitStatus{1, {}}, "cancelled", true},
      {BridgeOutcome::failed("bad frame"), ExitStatus{0, {}}, "protocol error: bad frame", false},
      {BridgeOutcome::finished(), ExitStatus{0, {}}, "process exited successfully (exit code: 0)",
       true},
      {BridgeOutcome::finished(), ExitStatus{3, {}}, "process exited with exit code: 3", false},
      {BridgeOutcome::finished(), ExitStatus{static_cast<int>(0xC0000005u), {}},
       "process exited with exit code: 0xc0000005", false},
      {BridgeOutcome::finished(), ExitStatus{{}, 9}, "process exited with signal: 9 (SIGKILL)",
       false},
      {BridgeOutcome::finished(), std::nullopt, "clean bridge exit", true},
  };
  for (const auto& c : cases) {
    const auto reason = classify_exit(c.outcome, c.status);
    EXPECT_EQ(reason.text, c.text);
    // The expected text is printed on failure because it tells which row of the table broke.
    EXPECT_EQ(reason.clean, c.clean) << c.text;
  }
}

TEST(ProcessSupervisorError, DisplayTexts) {
  // Errors can be built only through the named factories, as the constructor is private. The spawn
  // row also fixes the operating system wording, including the error number, while the owner_gone
  // row expects its text back without a prefix.
  const std::pair<SupervisorError, std::string> cases[] = {
      {SupervisorError::spawn("node", std::make_error_code(std::errc::no_such_file_or_directory)),
       "failed to spawn node: No such file or directory (os error 2)"},
      {SupervisorError::stdio_unavailable("stderr"), "child stdio unavailable: stderr"},
      {SupervisorError::bridge_thread("no threads"), "bridge thread failed to start: no threads"},
      {SupervisorError::not_registered(17), "process #17 is not registered"},
      {SupervisorError::bridge_protocol("eof"), "bridge protocol error: eof"},
      {SupervisorError::owner_gone("process manager must assign an id"),
       "process manager must assign an id"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace qb::process::supervisor
