#include "core/resources/launch_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process/env/child_run.h"
#include "core/testing/temp_dir.h"

namespace qb::resources {
namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Values a working folder or a session id could hold that a shell would otherwise act on.
const Strings kHostile = {
    "plain",          "two words",
    "it's",           "x; touch pwned",
    "$(touch pwned)", "`touch pwned`",
    "line\nfeed",     "\"double\" and 'single'",
    "back\\slash\\",  "",
    "{session_id}",   "* ? [a] ~ $HOME !1 #c",
    "a\tb | c && d",  "'",
    "--flag=$(id)",   "caf\xC3\xA9 \xE2\x80\x98q\xE2\x80\x99",
};

// Runs `argv` with the current environment in `cwd` and returns its standard output.
std::string run(const Strings& argv, const fs::path& cwd) {
  process::env::ChildSpec spec;
  spec.program = argv.at(0);
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = process::env::read_process_env();
  spec.cwd = cwd;
  auto out = process::env::run_child_blocking(std::move(spec), std::chrono::seconds(20));
  if (!out) throw std::runtime_error(out.error().message());
  EXPECT_EQ(out->exit_code, 0) << out->err;
  return out->out;
}

class ResourcesLaunchShell : public ::testing::Test {
 protected:
  void TearDown() override {
    // Nothing the values held may have run as a command.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      EXPECT_NE(entry.path().filename(), "pwned") << entry.path();
    }
  }
  qb::testing::TempDir tmp_{"launch-shell"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(ResourcesLaunchShell, PosixQuotedValuesReachTheProgramUnchanged) {
  // The shell form: a command that needs the shell, with the values as quoted arguments.
  Strings argv = posix_launch_argv("printf '%s\\0'", kHostile, "/bin/sh");
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[1], "-c");
  std::string out = run(argv, dir_);
  Strings got;
  for (std::size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos;
       start = end + 1) {
    got.push_back(out.substr(start, end - start));
  }
  EXPECT_EQ(got, kHostile);
}

TEST_F(ResourcesLaunchShell, ResumeTemplateEntersTheFolderAndPassesTheIdAsOneArgument) {
  const fs::path cwd = dir_ / "work dir; it's $(touch pwned)\nnext";
  fs::create_directories(cwd);
  for (const std::string& id : kHostile) {
    auto line = fill_resume_template(
        ShellKind::Posix, "cd {cwd} && pwd && printf '[%s]' {session_id}", cwd.string(), id);
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(run({"/bin/sh", "-c", *line}, dir_), cwd.string() + "\n[" + id + "]") << *line;
  }
}

TEST(ResourcesLaunchShellText, TemplatePlaceholdersAreReplacedInOnePass) {
  struct Case {
    ShellKind shell;
    std::string templ, cwd, id, expected;
  };
  const std::vector<Case> cases = {
      {ShellKind::Posix, "cd {cwd} && claude --resume {session_id}", "/w/{session_id}", "it's",
       R"(cd '/w/{session_id}' && claude --resume 'it'\''s')"},
      {ShellKind::PowerShell, "cd {cwd}; codex resume {session_id}", "C:\\it's", "$(x)",
       R"(cd 'C:\it''s'; codex resume '$(x)')"},
      {ShellKind::Cmd, "cd /d {cwd} && pi --session {session_id}", "C:\\my dir", "a&b",
       R"(cd /d ^"C:\my dir^" && pi --session a^&b)"},
      {ShellKind::Posix, "{cwd}{cwd}{session_id", "a", "b", "'a''a'{session_id"},
  };
  for (const Case& c : cases) {
    auto line = fill_resume_template(c.shell, c.templ, c.cwd, c.id);
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(*line, c.expected);
  }
  EXPECT_FALSE(fill_resume_template(ShellKind::Cmd, "cd {cwd}", "a\nb", "x").has_value());
  EXPECT_FALSE(fill_resume_template(ShellKind::Posix, "x", "ok", std::string("a\0b", 3)));
}

TEST(ResourcesLaunchShellText, LinuxLaunchRunsPlainCommandsDirectly) {
  struct Case {
    std::string command;
    Strings args;
    Strings argv;
  };
  const std::vector<Case> cases = {
      {"codex",
       {"-c", "check_for_update_on_startup=false"},
       {"codex", "-c", "check_for_update_on_startup=false"}},
      {"claude code --permission-mode acceptEdits",
       {"$(x)"},
       {"claude", "code", "--permission-mode", "acceptEdits", "$(x)"}},
      {"/opt/bin/qb tui", {}, {"/opt/bin/qb", "tui"}},
      {"cd ~ && qb", {"a b"}, {"/bin/zsh", "-c", "cd ~ && qb 'a b'"}},
      {"FOO=$BAR agent", {}, {"/bin/zsh", "-c", "FOO=$BAR agent"}},
      {"", {"x"}, {"/bin/zsh", "-c", " 'x'"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(posix_launch_argv(c.command, c.args, "/bin/zsh"), c.argv) << c.command;
  }
}

TEST(ResourcesLaunchShellText, WindowsQuoting) {
  struct Case {
    std::string value, powershell, windows_arg;
    std::optional<std::string> cmd;
  };
  const std::vector<Case> cases = {
      {"plain", "'plain'", "plain", "plain"},
      {"", "''", R"("")", R"(^"^")"},
      {"it's", "'it''s'", "it's", "it's"},
      {"two words", "'two words'", R"("two words")", R"(^"two words^")"},
      {R"(say "hi")", R"('say "hi"')", R"("say \"hi\"")", R"(^"say \^"hi\^"^")"},
      {R"(C:\my dir\)", R"('C:\my dir\')", R"("C:\my dir\\")", R"(^"C:\my dir\\^")"},
      {R"(a\"b)", R"('a\"b')", R"("a\\\"b")", R"(^"a\\\^"b^")"},
      {"$(x); %PATH%!", "'$(x); %PATH%!'", R"("$(x); %PATH%!")", R"(^"$^(x^); ^%PATH^%^!^")"},
      {"50% & (x) | <y> ^z", "'50% & (x) | <y> ^z'", R"("50% & (x) | <y> ^z")",
       R"(^"50^% ^& ^(x^) ^| ^<y^> ^^z^")"},
      {"line\nfeed", "'line\nfeed'", "\"line\nfeed\"", std::nullopt},
      {"\xE2\x80\x98q\xE2\x80\x99", "'\xE2\x80\x98\xE2\x80\x98q\xE2\x80\x99\xE2\x80\x99'",
       "\xE2\x80\x98q\xE2\x80\x99", "\xE2\x80\x98q\xE2\x80\x99"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(powershell_quote(c.value), c.powershell) << c.value;
    EXPECT_EQ(windows_arg_quote(c.value), c.windows_arg) << c.value;
    auto cmd = shell_quote(ShellKind::Cmd, c.value);
    EXPECT_EQ(cmd ? std::optional(*cmd) : std::nullopt, c.cmd) << c.value;
  }
  EXPECT_EQ(shell_quote(ShellKind::Cmd, "a\rb").error(),
            "cmd.exe cannot carry a line break in a value");
  EXPECT_EQ(shell_quote(ShellKind::PowerShell, std::string("a\0b", 3)).error(),
            "a shell cannot carry a NUL character in a value");
}

TEST(ResourcesLaunchShellText, WindowsCommandLines) {
  const Strings resume = {"--resume", "id'; Remove-Item -Recurse C:\\ ; '"};
  EXPECT_EQ(*shell_command_line(ShellKind::PowerShell, "claude", resume),
            "claude '--resume' 'id''; Remove-Item -Recurse C:\\ ; '''");
  EXPECT_EQ(*shell_command_line(ShellKind::Posix, "codex", {{"resume", "a b"}}),
            "codex 'resume' 'a b'");
  auto cmd_line = shell_command_line(ShellKind::Cmd, "pi", {{"--session", "a&b"}});
  EXPECT_EQ(cmd_command_line(*cmd_line), R"(cmd.exe /d /s /c "pi --session a^&b")");
  EXPECT_FALSE(shell_command_line(ShellKind::Cmd, "pi", {{"x\ny"}}).has_value());

  const Strings shell = powershell_terminal_argv("cd 'C:\\a;b'; claude");
  EXPECT_EQ(shell,
            (Strings{"powershell.exe", "-NoLogo", "-NoExit", "-Command", "cd 'C:\\a;b'; claude"}));
  EXPECT_EQ(wt_command_line("C:\\my dir;x", shell),
            R"(wt.exe new-tab -d "C:\my dir\;x" powershell.exe -NoLogo -NoExit -Command )"
            R"("cd 'C:\a\;b'\; claude")");
  EXPECT_EQ(windows_command_line(powershell_script_argv("$a = 1; $a")),
            R"(powershell.exe -NoProfile -NonInteractive -Command "$a = 1; $a")");
}

}  // namespace
}  // namespace qb::resources
