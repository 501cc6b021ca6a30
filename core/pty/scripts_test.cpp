/*
 * Checks the script builders, the encoder and the colour query helpers against exact expected
 * strings. They are pure functions, so no shell or terminal is started and the tests can run in
 * any order.
 */
#include "core/pty/scripts.h"

#include <gtest/gtest.h>

namespace qb::pty::scripts {
namespace {

using std::nullopt;

TEST(PtyScripts, PowerShellLaunchScript) {
  struct Case {
    std::optional<std::string_view> cwd, command;
    std::string want;
  };
  // Expected after every command that is not blank, and absent when only a cwd is given.
  const std::string exit_line = "if ($null -ne $global:LASTEXITCODE) { exit $global:LASTEXITCODE }";
  const Case cases[] = {
      {R"(C:\a'b)", nullopt, R"(Set-Location -LiteralPath 'C:\a''b')"},
      {"C:\\p", " \t ", "Set-Location -LiteralPath 'C:\\p'"},  // a blank command adds nothing
      {"C:\\p", " claude ", "Set-Location -LiteralPath 'C:\\p'\r\n claude \r\n" + exit_line},
      {nullopt, "codex", "codex\r\n" + exit_line},
      {nullopt, nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_script(c.cwd, c.command), c.want) << c.want;
}

TEST(PtyScripts, EncodedCommandIsUtf16LittleEndianBase64) {
  EXPECT_EQ(encode_powershell_script(""), "");
  EXPECT_EQ(encode_powershell_script("a"), "YQA=");
  // The bytes are 61 00 62 00, low byte first; four bytes leave one over after a group of three,
  // hence the two padding signs.
  EXPECT_EQ(encode_powershell_script("ab"), "YQBiAA==");
  EXPECT_EQ(encode_powershell_script("dir"), "ZABpAHIA");
  EXPECT_EQ(encode_powershell_script("\xc3\xa9"), "6QA=");              // U+00E9
  EXPECT_EQ(encode_powershell_script("\xf0\x9f\x98\x80"), "PdgA3g==");  // U+1F600 as D83D DE00
  EXPECT_EQ(encode_powershell_script("\xff"), "/f8=");                  // invalid byte: U+FFFD
}

TEST(PtyScripts, ErrorScriptsQuoteTheMessage) {
  // The quote that ends the message is doubled and then meets the closing quote, which makes three
  // in a row.
  EXPECT_EQ(powershell_error_script("can't find 'x'"), "Write-Error 'can''t find ''x'''; exit 127");
  EXPECT_EQ(posix_error_script("can't"), "printf '%s\\n' 'can'\\''t' >&2; exit 127");
}

TEST(PtyScripts, PosixLaunchScript) {
  // Inside single quotes $HOME stays literal, so only the quote itself needs treatment.
  EXPECT_EQ(sh_quote("it's $HOME"), "'it'\\''s $HOME'");
  EXPECT_EQ(posix_launch_script("/tmp/a b", "claude --x"), "cd -- '/tmp/a b'\nclaude --x");
  EXPECT_EQ(posix_launch_script("/p", "  "), "cd -- '/p'");
  EXPECT_EQ(posix_launch_script(nullopt, nullopt), "");
}

TEST(PtyScripts, ColorRepliesDoubleEachDigitPairAndKeepCase) {
  EXPECT_EQ(osc_color_reply(10, "1e293b"), "\x1b]10;rgb:1e1e/2929/3b3b\x1b\\");
  EXPECT_EQ(osc_color_reply(11, "ffffff"), "\x1b]11;rgb:ffff/ffff/ffff\x1b\\");
  // Digits are copied, not parsed, so mixed case comes through: C8 becomes C8C8 while c8 becomes
  // c8c8.
  EXPECT_EQ(osc_color_reply(10, "C8c8D8"), "\x1b]10;rgb:C8C8/c8c8/D8D8\x1b\\");
}

TEST(PtyScripts, ColorQueriesAreFoundInEitherTerminatorForm) {
  struct Case {
    std::string_view bytes;
    bool fg, bg;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"x\x1b]10;?\x1b\\y"sv, true, false},
      {"\x1b]10;?\x07"sv, true, false},
      {"\x1b]11;?\x1b\\"sv, false, true},
      {"ab\x1b]11;?\x07\x1b]10;?\x07"sv, true, true},
      {"\x1b]10;?"sv, false, false},              // cut before its terminator
      {"\x1b]10;rgb:0/0/0\x07"sv, false, false},  // a reply, not a query
      {"\x1b]12;?\x07"sv, false, false},
  };
  // Both detectors run on each input, which also shows that neither takes the other's query for
  // its own.
  for (const auto& c : cases) {
    EXPECT_EQ(has_foreground_query(c.bytes), c.fg);
    EXPECT_EQ(has_background_query(c.bytes), c.bg);
  }
}

}  // namespace
}  // namespace qb::pty::scripts
