/*
 * Checks that a command text comes out as the last argument exactly as it went in.
 */
#include "core/agents/runtime/powershell.h"

#include <gtest/gtest.h>

namespace qb::agents::runtime {
namespace {

TEST(PowerShellCommand, PassesTheCommandTextUnchangedAsOneArgument) {
  // Empty text, quotes, a semicolon, a newline, a pipe and a variable would all expose escaping or
  // splitting.
  for (const std::string command :
       {"", "claude --acp", R"(& 'C:\Program Files\x\x.exe' "a b"; exit 3)", "a\nb | c $env:X"}) {
    const auto got = powershell_command(command);
    EXPECT_EQ(got.program, "powershell.exe");
    EXPECT_EQ(got.args, (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass",
                                                  "-Command", command}));
    EXPECT_FALSE(got.executable.has_value());
  }
}

}  // namespace
}  // namespace qb::agents::runtime
