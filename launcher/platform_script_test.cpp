/*
 * Pins the text that the script helpers and both script writers produce; no script is run here.
 * The first tests cover the probe templates, word splitting, quoting and the claude rules one at a
 * time. The last two compare a whole PowerShell script and a whole sh script with literal text,
 * then search shorter scripts for the parts that change when inputs are blank or absent. Both
 * start from their own copy of the plan from sample_plan, so a change to that plan alters both
 * expected texts.
 */
#include "launcher/platform_script.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qb::launcher::platform {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// The label, the workspace, one variable and the cleanup path each hold an apostrophe, so a place
// that forgets to quote shows up in the script text.
LaunchPlan sample_plan() {
  LaunchPlan plan;
  plan.agent = "codex";
  plan.window_label = "Bob's agent";
  plan.workspace = "/w/o'k";
  // The names are not given in sorted order, yet both scripts expect ANTHROPIC_API_KEY, Path,
  // npm_config_cache: byte order, capitals first. The key's value holds $x, backticks and double
  // quotes, which must stay literal in either shell.
  plan.env = {{"npm_config_cache", "c"}, {"Path", "p"}, {"ANTHROPIC_API_KEY", "it's $x `y` \"z\""}};
  plan.cleanup_paths = {"/tmp/a'b"};
  return plan;
}

TEST(DesktopTemplates, ResourceReadsIntoItsTwoProbes) {
  const auto& t = DesktopLaunchTemplates::load();
  // Equal addresses show that the second call returns the object already parsed.
  EXPECT_EQ(&t, &DesktopLaunchTemplates::load());
  // The three sizes are byte counts, so an edit of the resource that changes its length must
  // change them too.
  EXPECT_EQ(desktop_launch_toml().size(), 535u);
  EXPECT_EQ(t.macos_app_probe.size(), 242u);
  EXPECT_EQ(t.windows_process_probe.size(), 206u);
  EXPECT_TRUE(t.macos_app_probe.starts_with("{command}\nstatus=$?\n"));
  EXPECT_TRUE(t.macos_app_probe.ends_with("exit \"$status\"\n"));
  // The name goes in with its apostrophes because the template adds none. With half a second per
  // round and no break before round 4, the wait lasts at least about 2 seconds and at most about
  // 5. The leading $? reads the result of the command just before it, so the probe must directly
  // follow the program call.
  EXPECT_EQ(render_process_probe("'Codex'"),
            "if ($?) {\n"
            "  for ($attempt = 1; $attempt -le 10; $attempt++) {\n"
            "    Start-Sleep -Milliseconds 500\n"
            "    if ($attempt -ge 4 -and (Get-Process -Name 'Codex' -ErrorAction "
            "SilentlyContinue)) { break }\n"
            "  }\n"
            "}\n");
  // An inserted value is not searched again.
  EXPECT_NE(render_process_probe("{process_name}").find("-Name {process_name} -Error"),
            std::string::npos);
}

TEST(ScriptWords, SplitAndProgramNames) {
  // Quotes hold the path with its space together and are then removed, while backslashes survive.
  // The extra argument "x y" is appended without being split.
  EXPECT_EQ(split_command_line(R"("C:\Program Files\tool\tool.exe" --fast)", {"x y"}),
            (Args{R"(C:\Program Files\tool\tool.exe)", "--fast", "x y"}));
  EXPECT_EQ(split_command_line("   ", {}), Args{});
  // Both slash kinds separate path components, and any extension is cut, so claude.cmd and
  // CLAUDE.EXE both reduce to the bare name.
  for (std::string_view yes :
       {"Claude", "claude.cmd", R"(C:\tools\CLAUDE.EXE)", "/u/b/claude", "\"claude\""}) {
    EXPECT_TRUE(program_is(yes, "claude")) << yes;
  }
  // The whole name must match: neither a longer name nor a mere prefix counts.
  for (std::string_view no : {"claude-code", "claud", "codex"}) {
    EXPECT_FALSE(program_is(no, "claude")) << no;
  }
  // PowerShell also accepts the typographic single quotes as string delimiters, so each is doubled
  // with its own kind. U+201C is a double quote and stays single.
  EXPECT_EQ(escape_single_quotes("a'b\u2018c\u201Bd\u201Ce"),
            "a''b\u2018\u2018c\u201B\u201Bd\u201Ce");
  // The word is closed after "it", an escaped apostrophe follows, and a new quoted part opens for
  // "s".
  EXPECT_EQ(sh_quote("it's"), R"('it'\''s')");
  // Only the control characters go; the printable "]0;" between them stays. A BEL left in the
  // label would end the terminal's title sequence early.
  EXPECT_EQ(title_text("a\x1b]0;b\x07\x7f\u0085c\u00e9"), "a]0;bc\u00e9");
}

TEST(ScriptWords, ClaudeModelAndEnvironmentRules) {
  struct Case {
    Args program, args;
    Env env;
    Args want_words;
    std::vector<std::string> want_names;
  };
  const Env model{{"ANTHROPIC_MODEL", "m"}, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "o"}, {"K", "v"}};
  // An existing --model value is replaced in place in either spelling, a trailing --model gains
  // its missing value, and without the option "--model m" is appended. An empty ANTHROPIC_MODEL
  // leaves the arguments alone, but the API key beside it still removes the small model variable.
  // An empty ANTHROPIC_BASE_URL removes nothing. With node as the program, arguments and
  // environment pass unchanged.
  const std::vector<Case> cases = {
      {{"claude"},
       {"--model", "x", "--verbose"},
       model,
       {"claude", "--model", "m", "--verbose"},
       {"K"}},
      {{"claude"}, {"--model=x"}, model, {"claude", "--model=m"}, {"K"}},
      {{"claude"}, {"--model"}, model, {"claude", "--model", "m"}, {"K"}},
      {{"/x/claude.cmd"}, {"a"}, model, {"/x/claude.cmd", "a", "--model", "m"}, {"K"}},
      {{"claude"},
       {"a"},
       {{"ANTHROPIC_MODEL", ""}, {"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_SMALL_FAST_MODEL", "s"}},
       {"claude", "a"},
       {"ANTHROPIC_API_KEY"}},
      {{"claude"},
       {},
       {{"ANTHROPIC_DEFAULT_OPUS_MODEL", "o"}, {"ANTHROPIC_BASE_URL", ""}},
       {"claude"},
       {"ANTHROPIC_BASE_URL", "ANTHROPIC_DEFAULT_OPUS_MODEL"}},
      {{"node", "cli.js"},
       {"--model", "x"},
       model,
       {"node", "cli.js", "--model", "x"},
       {"ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_MODEL", "K"}},
  };
  for (const auto& c : cases) {
    const auto out = script_command(c.program, c.args, c.env);
    EXPECT_EQ(out.words, c.want_words);
    std::vector<std::string> names;
    // Only names and their order are compared, not the values.
    for (const auto& e : out.env) names.push_back(e.first);
    EXPECT_EQ(names, c.want_names);
  }
}

TEST(PowerShellScript, WholeScript) {
  auto plan = sample_plan();
  // The plan holds the plain process name; the writer must turn it into the literal 'O''Neil'
  // before filling the probe.
  plan.windows_process_probe = "O'Neil";
  // The program is a command text, so its own "-a" becomes the first argument, ahead of "b'c".
  const std::string script =
      write_launch_script(plan, "\"C:\\Program Files\\x.exe\" -a", {"b'c"}, "C:\\bin;D:\\x");
  // The children's PATH comes after the plan's variables so that it overrides the plan's Path of
  // 'p'. The exit code can still be read after the probe and the cleanup because cmdlets do not
  // change $LASTEXITCODE.
  EXPECT_EQ(script,
            "$Host.UI.RawUI.WindowTitle = 'Quillbay - Bob''s agent'\n"
            "$scriptPath = $MyInvocation.MyCommand.Path\n"
            "if ($scriptPath) { Remove-Item -LiteralPath $scriptPath -Force -ErrorAction "
            "SilentlyContinue }\n"
            "Write-Host '# Quillbay profile: Bob''s agent'\n"
            "$env:ANTHROPIC_API_KEY = 'it''s $x `y` \"z\"'\n"
            "$env:Path = 'p'\n"
            "$env:npm_config_cache = 'c'\n"
            "$env:Path = 'C:\\bin;D:\\x'\n"
            "Remove-Item Env:NO_COLOR -ErrorAction SilentlyContinue\n"
            "if (-not $env:TERM -or $env:TERM -eq 'dumb') { $env:TERM = 'xterm-256color' }\n"
            "if (-not $env:COLORTERM) { $env:COLORTERM = 'truecolor' }\n"
            "if (-not $env:CLICOLOR) { $env:CLICOLOR = '1' }\n"
            "Set-Location -LiteralPath '/w/o''k'\n"
            "$qbCommand = 'C:\\Program Files\\x.exe'\n"
            "$qbArgs = @(\n"
            "  '-a'\n"
            "  'b''c'\n"
            ")\n"
            "& $qbCommand @qbArgs\n" +
                render_process_probe("'O''Neil'") +
                "Remove-Item -LiteralPath '/tmp/a''b' -Force -ErrorAction SilentlyContinue\n"
                "if ($LASTEXITCODE -ne $null -and $LASTEXITCODE -ne 0) {\n"
                "  Write-Host \"`nCommand exited with code $LASTEXITCODE\"\n"
                "}\n"
                "$scriptPath = $MyInvocation.MyCommand.Path\n"
                "if ($scriptPath) { Remove-Item -LiteralPath $scriptPath -Force -ErrorAction "
                "SilentlyContinue }\n");

  // No words, no probe, no cleanup, blank PATH: one empty line stands for the command block.
  plan.windows_process_probe.reset();
  plan.cleanup_paths.clear();
  const std::string bare = write_launch_script(plan, "   ", {}, "  ");
  // The plan's own Path line remains, so the search is for a value that begins with a space.
  EXPECT_EQ(bare.find("$env:Path = ' "), std::string::npos);
  EXPECT_NE(bare.find("Set-Location -LiteralPath '/w/o''k'\n\nif ($LASTEXITCODE"),
            std::string::npos);
  // A lone program still gets an empty argument array, and splatting that passes no arguments.
  const std::string one = write_launch_script(plan, "tool", {}, std::nullopt);
  EXPECT_NE(one.find("$qbCommand = 'tool'\n$qbArgs = @(\n)\n& $qbCommand @qbArgs\nif ("),
            std::string::npos);
}

TEST(ShScript, WholeScript) {
  auto plan = sample_plan();
  // The escape character is dropped from the window title but kept in the printed banner line.
  plan.window_label = "Bob's\x1b agent";
  const std::string script =
      write_sh_script(plan, {"/a b/codex"}, {"--x", "it's"}, "/bin:/usr/bin");
  // Labels are passed to printf as %s arguments, so a percent sign in them is not read as a
  // format. Path and PATH are separate variables in sh, so both are exported. The status is saved
  // at once because the later rm would overwrite $?; a failed cd skips the program and counts as
  // 1. The script removes itself before exec, since nothing after a successful exec runs.
  EXPECT_EQ(script,
            "printf '\\033]0;%s\\007' 'Quillbay - Bob'\\''s agent'\n"
            "rm -f -- \"$0\"\n"
            "printf '%s\\n' '# Quillbay profile: Bob'\\''s\x1b agent'\n"
            "export ANTHROPIC_API_KEY='it'\\''s $x `y` \"z\"'\n"
            "export Path='p'\n"
            "export npm_config_cache='c'\n"
            "export PATH='/bin:/usr/bin'\n"
            "unset NO_COLOR\n"
            "if [ -z \"${TERM:-}\" ] || [ \"$TERM\" = dumb ]; then export TERM=xterm-256color; fi\n"
            "if [ -z \"${COLORTERM:-}\" ]; then export COLORTERM=truecolor; fi\n"
            "if [ -z \"${CLICOLOR:-}\" ]; then export CLICOLOR=1; fi\n"
            "if cd -- '/w/o'\\''k'; then\n"
            "  '/a b/codex' '--x' 'it'\\''s'\n"
            "  qb_status=$?\n"
            "else\n"
            "  qb_status=1\n"
            "fi\n"
            "rm -f -- '/tmp/a'\\''b'\n"
            "if [ \"$qb_status\" -ne 0 ]; then\n"
            "  printf '\\n%s\\n' \"Command exited with code $qb_status\"\n"
            "fi\n"
            "rm -f -- \"$0\"\n"
            "exec \"${SHELL:-/bin/sh}\"\n");

  // A probe waits for the process (at least 4, at most 10 half-second rounds) and leaves no
  // shell open.
  plan.windows_process_probe = "Codex";
  // With no program words, the branch after cd sets the status to 0 itself.
  const std::string probed = write_sh_script(plan, {}, {}, std::nullopt);
  EXPECT_NE(probed.find("then\n  qb_status=0\nelse"), std::string::npos);
  EXPECT_NE(probed.find("    if [ \"$qb_attempt\" -ge 4 ] && pgrep -x 'Codex' >/dev/null 2>&1; "
                        "then break; fi\n"),
            std::string::npos);
  EXPECT_NE(probed.find("while [ \"$qb_attempt\" -le 10 ]"), std::string::npos);
  EXPECT_EQ(probed.find("exec "), std::string::npos);
  // The plan's "export Path=" does not match this search, which is case-sensitive.
  EXPECT_EQ(probed.find("export PATH="), std::string::npos);
}

}  // namespace
}  // namespace qb::launcher::platform
