/*
 * Checks the command text for a small id and for the largest 32-bit one, which has to appear
 * unsigned as 4294967295 and not as -1.
 */
#include "core/process/kill.h"

#include <gtest/gtest.h>

namespace qb::process::kill {
namespace {

TEST(WindowsTreeKill, TaskkillEndsTheTreeByItsDecimalIdWithoutAConsoleWindow) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {4, "4"},
      {4'294'967'295u, "4294967295"},
  };
  for (const auto& [pid, text] : cases) {
    EXPECT_EQ(windows_taskkill_command(pid),
              (WindowsCommand{"taskkill", {"/PID", text, "/T", "/F"}, 0x0800'0000}))
        << text;
  }
}

}  // namespace
}  // namespace qb::process::kill
