/*
 * Pins the exact text and argument vectors of the browser commands by comparing values; no browser
 * or child process is started.
 */
#include "core/process/env/browser.h"

#include <gtest/gtest.h>

namespace qb::process::env::browser {
namespace {

constexpr std::string_view kUrl = "https://accounts.example/auth?client_id=a&scope=x+y&state=%21";

TEST(BrowserCommand, HandsTheUrlOverAsOneArgument) {
  EXPECT_EQ(linux_command(kUrl), (Command{"xdg-open", {std::string(kUrl)}}));
  EXPECT_EQ(windows_command(kUrl), (Command{"cmd", {"/C", "start", "", std::string(kUrl)}}));
}

TEST(BrowserCommand, WindowsCommandLineEscapesInterpreterSyntax) {
  // The input mixes plain URL text with special characters; its own ^ followed by a quote must
  // come out as ^^ and then ^ with the quote.
  EXPECT_EQ(windows_command_line("https://h/p?a=1&b=(2)|x^\"y\"%PATH%!"),
            "cmd /C start \"\" https://h/p?a=1^&b=^(2^)^|x^^^\"y^\"^%PATH^%^!");
  EXPECT_EQ(windows_command_line("https://h/"), "cmd /C start \"\" https://h/");
}

TEST(BrowserCommand, ExitStatusIsDecimalOrHexWithTheTopBitSet) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  // The largest code that still prints in decimal.
  EXPECT_EQ(exit_status_text(0x7fffffff), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(0xC0000005), "exit code: 0xc0000005");
}

}  // namespace
}  // namespace qb::process::env::browser
