// Test label: concurrent

#include "core/pty/runtime.h"

#include "core/config/settings_test_support.h"
#include "core/log/log.h"
#include "core/process/marker.h"
#include "core/process/registry.h"
#include "core/pty/pty_test_support.h"
#include "core/pty/scripts.h"
#include "core/testing/processes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace qb::pty::runtime {
namespace {

using namespace std::chrono_literals;
using pty::testing::within;

// A tool has two names: the label for logs and the serialized form for JSON. The lookup compares
// only the serialized form, exactly, so "Kiro", which is a label, finds nothing. Generic is a
// plain shell and therefore has no agent id.
TEST(PtyRuntime, ToolNamesAndRunStateJson) {
  EXPECT_EQ(tool_label(PtyTool::QwenCode), "QwenCode");
  EXPECT_EQ(tool_serialized(PtyTool::QwenCode), "qwen-code");
  EXPECT_EQ(tool_agent_id(PtyTool::OpenCode), "opencode");
  EXPECT_EQ(tool_agent_id(PtyTool::Generic), std::nullopt);
  EXPECT_EQ(tool_from_serialized("kiro"), PtyTool::Kiro);
  EXPECT_EQ(tool_from_serialized("Kiro"), std::nullopt);
  EXPECT_EQ(json::to_compact(to_json(PtyRunState::running(PtyTool::Claude))),
            R"({"type":"running","tool":"claude"})");
  EXPECT_EQ(json::to_compact(to_json(PtyRunState::exited(PtyTool::Generic, 127))),
            R"({"type":"exited","tool":"generic","exit_code":127})");
}

// Agent commands read the settings and the detection file of a private data directory.
class PtyRuntimeSettings : public config::testing::TempDataDirTest {
 protected:
  // gtest builds a new fixture for each test, so this lives as long as the test body. The expected
  // programs below count on the shell being /bin/sh.
  pty::testing::ShellEnv shell_;
};

TEST_F(PtyRuntimeSettings, CommandChoice) {
  struct Case {
    // The cases fill this by position: tool, cwd, tmux session, theme, size, command, then two
    // members left empty. A new member in the middle would shift every case.
    SpawnRequest request;
    std::string program;
    std::vector<std::string> args;
    // Whether an inherited TMUX variable reaches the child. In this table that holds only for the
    // bare shell started without a cwd.
    bool tmux_kept;
  };
  const Case cases[] = {
      {{PtyTool::Generic, {}, {}, {}, {}, {}, {}, {}}, "/bin/sh", {}, true},
      {{PtyTool::Generic, "/w'x", {}, {}, {}, {}, {}, {}},
       "/bin/sh",
       {"-c", "cd -- '/w'\\''x'\nexec '/bin/sh'"},
       false},
      // A command wins over a tmux session.
      {{PtyTool::Claude, "/w", "main", {}, {}, "run --x", {}, {}},
       "/bin/sh",
       {"-c", "cd -- '/w'\nrun --x"},
       false},
      // A blank command only changes directory, so the shell ends at once.
      {{PtyTool::Generic, "/w", {}, {}, {}, "  ", {}, {}}, "/bin/sh", {"-c", "cd -- '/w'"}, false},
      // A tmux session ignores the cwd and is one argument, whatever it holds.
      {{PtyTool::Codex, "/w", "my sess;rm", {}, {}, {}, {}, {}},
       "tmux",
       {"new-session", "-A", "-s", "my sess;rm"},
       false},
  };
  for (const auto& c : cases) {
    PtyCommand cmd = build_command(c.request);
    EXPECT_EQ(cmd.program, c.program);
    EXPECT_EQ(cmd.args, c.args);
    const std::string marker_name(process::kChildMarkerName);
    // The base environment holds a TMUX value and a stale marker, so the checks can tell a
    // variable that was removed or replaced from one that was simply never there.
    auto env = cmd.resolve_env({{"TMUX", "/tmp/tmux-1/default,1,0"}, {marker_name, "inherited"}});
    EXPECT_EQ(env.contains("TMUX"), c.tmux_kept) << c.program;
    // Every terminal program carries this run's marker, except a tmux client, whose server
    // is meant to outlive this program.
    if (c.program == "tmux") {
      EXPECT_FALSE(env.contains(marker_name));
    } else {
      auto marker = process::parse_marker(env[marker_name]);
      ASSERT_TRUE(marker) << env[marker_name];
      // Equality with the current run's marker shows that the stale "inherited" value was
      // overwritten, not passed on.
      EXPECT_EQ(*marker, process::current_marker("pty"));
    }
  }
  // A program with its arguments runs through exec "$@": the arguments never reach the script.
  SpawnRequest vector_request{PtyTool::Codex, "/a b", {}, {}, {}, "ignored", {}, {}};
  // These arguments hold a space, a quote, a command substitution and a line feed, each of which a
  // shell would act on if it were pasted into the script. The "ignored" command shows that argv
  // takes precedence.
  vector_request.argv = {"/opt/my tools/codex", "it's", "$(rm -rf ~)", "a\nb"};
  PtyCommand vector = build_command(vector_request);
  EXPECT_EQ(vector.program, "/bin/sh");
  // With sh -c, the first word after the script becomes $0 and "$@" starts at the next one. The
  // extra "sh" fills $0; without it the program path would be swallowed and exec would run "it's".
  EXPECT_EQ(vector.args,
            (std::vector<std::string>{"-c", "cd -- '/a b'\nexec \"$@\"", "sh",
                                      "/opt/my tools/codex", "it's", "$(rm -rf ~)", "a\nb"}));
  // An agent tool runs the agent's command from the catalog inside the shell script.
  PtyCommand agent = build_command({PtyTool::Claude, "/w", {}, {}, {}, {}, {}, {}});
  // Stops the test before args[1] is read from a vector that is too short.
  ASSERT_EQ(agent.args.size(), 2u);
  EXPECT_EQ(agent.args[1], "cd -- '/w'\n" + agent_pty_command(PtyTool::Claude));
}

TEST_F(PtyRuntimeSettings, AgentCommandResolution) {
  EXPECT_EQ(agent_pty_command(PtyTool::Generic), "");
  // The catalog's own command serves as the baseline, so the last check holds whatever text the
  // catalog has for this agent.
  std::string plain = agent_pty_command(PtyTool::Gemini);
  EXPECT_FALSE(plain.empty());
  // A resolver that always fails, with single quotes in its message so that the quoting of each
  // shell is exercised too.
  auto failing = [](std::string_view, std::string_view) -> std::expected<std::string, std::string> {
    return std::unexpected("can't find 'x'");
  };
  // A failed resolution still yields a runnable script: it shows the message in the terminal and
  // ends with 127. For a POSIX shell each ' closes the quoted text, adds an escaped quote and
  // opens it again.
  EXPECT_EQ(agent_pty_command(PtyTool::Gemini, failing),
            "printf '%s\\n' 'can'\\''t find '\\''x'\\''' >&2; exit 127");
  // The platform argument selects the PowerShell form, where a quote is doubled instead.
  EXPECT_EQ(agent_pty_command(PtyTool::Gemini, failing, resources::Platform::Windows),
            "Write-Error 'can''t find ''x'''; exit 127");
  // Joins both arguments, so the result reveals that the resolver receives the agent id first and
  // the catalog command second, and that its answer is used unchanged.
  auto wrapping = [](std::string_view id,
                     std::string_view command) -> std::expected<std::string, std::string> {
    return std::string(id) + ":" + std::string(command);
  };
  EXPECT_EQ(agent_pty_command(PtyTool::Gemini, wrapping), "gemini:" + plain);
}

TEST(PtyRuntime, ColorEnvironment) {
  // Applies the colours to an otherwise empty command, then resolves it over a base that holds
  // NO_COLOR, which must go, and KEEP, which must stay.
  auto env_for = [](std::optional<std::string> theme, EnvPairs extra) {
    PtyCommand cmd;
    color_env(cmd, theme, extra);
    return cmd.resolve_env({{"NO_COLOR", "1"}, {"KEEP", "k"}});
  };
  auto dark = env_for("dark", {});
  EXPECT_EQ(dark["TERM"], "xterm-256color");
  EXPECT_EQ(dark["COLORTERM"], "truecolor");
  EXPECT_EQ(dark["CLICOLOR"], "1");
  EXPECT_EQ(dark["COLOR_THEME"], "dark");
  // COLORFGBG is "foreground;background" in palette numbers: 15 is white and 0 is black, so a dark
  // theme gives 15;0 and a light one the reverse.
  EXPECT_EQ(dark["COLORFGBG"], "15;0");
  EXPECT_EQ(dark["KEEP"], "k");
  EXPECT_FALSE(dark.contains("NO_COLOR"));
  EXPECT_TRUE(dark.contains("PATH"));  // the child environment comes first

  // Extra pairs override the catalog, but never bring NO_COLOR back.
  auto extra = env_for("light", {{"TERM", "dumb"}, {"COLOR_THEME", "x"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(extra["TERM"], "dumb");
  EXPECT_EQ(extra["COLOR_THEME"], "x");
  // Overriding COLOR_THEME does not change the theme itself: COLORFGBG is still derived from
  // "light".
  EXPECT_EQ(extra["COLORFGBG"], "0;15");
  EXPECT_FALSE(extra.contains("NO_COLOR"));

  // A theme the catalog does not hold (names match exactly) sets neither theme variable.
  auto unknown = env_for("Dark", {});
  EXPECT_FALSE(unknown.contains("COLOR_THEME"));
  EXPECT_FALSE(unknown.contains("COLORFGBG"));
  EXPECT_EQ(unknown["TERM"], "xterm-256color");
}

TEST(PtyRuntime, EncodedPowerShellCommand) {
  std::string script = scripts::launch_script(R"(C:\a'b)", std::nullopt);
  EXPECT_EQ(script, R"(Set-Location -LiteralPath 'C:\a''b')");
  // The last argument asks for -NoExit, which keeps PowerShell open after the script has run.
  PtyCommand cmd = encoded_powershell(script, std::nullopt, {}, true);
  EXPECT_EQ(cmd.program, "powershell.exe");
  // -EncodedCommand takes the word after it as the script, so the encoded text has to follow it
  // directly.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-ExecutionPolicy",
                                                "Bypass", "-NoExit", "-EncodedCommand",
                                                scripts::encode_powershell_script(script)}));
  EXPECT_FALSE(cmd.resolve_env({{"TMUX", "t"}}).contains("TMUX"));
  PtyCommand no_exit = encoded_powershell("exit 1", std::nullopt, {}, false);
  // Without -NoExit the four words before it stay the same, so -EncodedCommand moves from index 5
  // to index 4.
  EXPECT_EQ(no_exit.args[4], "-EncodedCommand");
}

TEST(PtyRuntime, TmuxOutputAndEnvironmentNames) {
  // A CR before the line feed is dropped and so are empty lines, but spaces belong to the session
  // name. The last line counts even without a line end.
  EXPECT_EQ(parse_tmux_session_lines("main\r\n\n work \nlast"),
            (std::vector<std::string>{"main", " work ", "last"}));
  // A byte that is not valid UTF-8 becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(parse_tmux_session_lines("a\xff\n"), (std::vector<std::string>{"a\xef\xbf\xbd"}));
  EXPECT_TRUE(parse_tmux_session_lines("\n\r\n").empty());

  // Only ASCII letters are raised: the two bytes of the accented letter stay as they are, and
  // values are not touched.
  auto upper = upper_case_keys({{"Path", "/bin"}, {"x\xc3\xa9y", "v"}});
  EXPECT_EQ(upper, (process::env::EnvMap{{"PATH", "/bin"}, {"X\xc3\xa9Y", "v"}}));

  auto cmd = command_builder_str("node");
  EXPECT_EQ(cmd.program, "node");
  EXPECT_TRUE(cmd.args.empty());
  EXPECT_EQ(cmd.env, process::env::child_path());
}

// A real shell in a pseudo-terminal.
class PtyRuntimeProcess : public ::testing::Test {
 protected:
  pty::testing::ShellEnv shell_;
  // Declared after shell_, so it is destroyed first. Sessions are locals of the test bodies and
  // are gone before either member.
  rt::Runtime rt_;
};

TEST_F(PtyRuntimeProcess, ShellEchoesInputAndDiesWithItsGroupOnKill) {
  auto p = pty::testing::start(rt_, {PtyTool::Generic, {}, {}, {}, {}, {}, {}, {}});
  ASSERT_TRUE(p) << p.error().chained();
  // Taken while the child is unreaped, because process_id() returns nothing afterwards and the
  // last checks still need the number.
  auto pid = p->child->process_id();
  ASSERT_TRUE(pid);
  // A background child in the same group must die with the shell.
  ASSERT_TRUE(p->input.send("sleep 300 & echo bg=$!; echo he''llo\n"));
  std::string seen;
  // The shell joins he''llo into hello, while the terminal's echo keeps the two quotes. Finding
  // "hello" therefore proves that the shell ran the line and did not merely have it echoed.
  EXPECT_EQ(within(rt_, pty::testing::read_until(p->out, "hello", seen)), true) << seen;
  EXPECT_NE(seen.find("he''llo"), std::string::npos);  // the terminal echoed the input

  EXPECT_EQ(within(rt_, p->events.recv()), std::optional(PtyRunState::running(PtyTool::Generic)));
  // kill() returns an error code, so false means success. It only sends the signals; the exit
  // event arrives once the child has been waited for.
  ASSERT_FALSE(p->child->kill());
  // SIGKILL is 9, so the reported code is 128 + 9 = 137.
  EXPECT_EQ(within(rt_, p->events.recv()),
            std::optional(PtyRunState::exited(PtyTool::Generic, 128 + SIGKILL)));
  // Reaped before its exit was reported.
  EXPECT_EQ(p->child->process_id(), std::nullopt);
  EXPECT_EQ(p->child->exit_code(), 128u + SIGKILL);
  EXPECT_TRUE(qb::testing::process_gone(*pid));
  auto bg = seen.rfind("bg=");  // after the echoed input line
  ASSERT_NE(bg, std::string::npos);
  // stoul stops at the CR after the digits. The number is complete, since the shell prints the bg
  // line before the hello that ended the read.
  auto bg_pid = static_cast<std::uint32_t>(std::stoul(seen.substr(bg + 3)));
  // The orphaned sleeper was killed; init reaps it, so wait for that with a bound.
  EXPECT_TRUE(qb::testing::gone_within(bg_pid));
  // Once the child is gone the output ends.
  EXPECT_EQ(within(rt_, pty::testing::read_until(p->out, "\x01never", seen)), false);
}

TEST_F(PtyRuntimeProcess, CommandRunsInItsFolderAtTheDefaultSizeAndReportsItsExitCode) {
  // The canonical path has no links and no trailing slash, so it can match the text that pwd
  // prints.
  auto dir = std::filesystem::canonical(::testing::TempDir());
  auto p = pty::testing::start(
      rt_, {PtyTool::Generic, dir.string(), {}, {}, {}, "stty size; pwd; exit 3", {}, {}});
  ASSERT_TRUE(p) << p.error().chained();
  std::string seen;
  // The marker text is never printed, so the read goes on until the output ends and then returns
  // false. By that time seen holds everything the program wrote.
  EXPECT_EQ(within(rt_, pty::testing::read_until(p->out, "\x01never", seen)), false);
  // stty prints rows before columns. The request gives no size, so this is the default of 24 rows
  // by 80 columns; the terminal turns each LF into CR LF.
  EXPECT_NE(seen.find("24 80\r\n" + dir.string()), std::string::npos) << seen;
  std::optional<PtyRunState> last;
  // The outer optional is empty when the bounded wait fails, the inner one when the event stream
  // has ended. Keeping the latest event skips the running state that comes first.
  for (;;) {
    auto ev = within(rt_, p->events.recv());
    ASSERT_TRUE(ev);
    if (!*ev) break;
    last = **ev;
  }
  EXPECT_EQ(last, PtyRunState::exited(PtyTool::Generic, 3));
}

TEST_F(PtyRuntimeProcess, ThemedSessionAnswersColourQueries) {
  // The child turns off echo, asks for both colours at once and prints the replies it reads.
  const std::string script =
      "stty -echo -icanon min 1; printf '\\033]10;?\\007\\033]11;?\\033\\\\'; "
      "head -c 50 | tr '\\033' E; echo; exit 0";
  // Turning off icanon matters because the replies hold no line feed, and line mode would keep
  // them from head. Each reply is 25 bytes: 9 up to "rgb:", 14 of colour and 2 of terminator,
  // hence the 50 for both.
  auto p = pty::testing::start(
      rt_, {PtyTool::Generic, {}, {}, "dark", TermSize{100, 30}, script, {}, {}});
  ASSERT_TRUE(p) << p.error().chained();
  std::string seen;
  EXPECT_EQ(within(rt_, pty::testing::read_until(p->out, "\x01never", seen)), false);
  // tr has turned each ESC into E to make the replies printable. The first query ended with BEL
  // and the second with ST, yet both replies end with ST.
  EXPECT_NE(seen.find("E]10;rgb:c8c8/c8c8/d8d8E\\E]11;rgb:0d0d/0d0d/0d0dE\\"), std::string::npos)
      << seen;
}

TEST_F(PtyRuntimeProcess, RegisteredUntilExitAndEndedWithItsJobsByKillAll) {
  // Installed before the session starts, so that the registry's line about the new child is
  // captured.
  log::CaptureSink logs;
  // With job control the background job leads a process group of its own, which a kill of the
  // shell's group would miss.
  auto p = pty::testing::start(rt_, {PtyTool::Codex,
                                     {},
                                     {},
                                     {},
                                     {},
                                     "set -m; sleep 300 & echo \"pids $$ $! end\"; read x",
                                     {},
                                     {}});
  ASSERT_TRUE(p) << p.error().chained();
  std::string seen;
  // Waiting for the word after the numbers ensures that both process ids have arrived in full
  // before they are parsed.
  ASSERT_EQ(within(rt_, pty::testing::read_until(p->out, " end", seen)), true) << seen;
  std::istringstream words(seen.substr(seen.find("pids ") + 5));
  std::uint32_t shell = 0, job = 0;
  words >> shell >> job;
  ASSERT_EQ(shell, *p->child->process_id());
  // The job must be alive at this point, or finding it gone later would prove nothing.
  ASSERT_FALSE(qb::testing::process_gone(job));
  EXPECT_TRUE(logs.contains("kind=Pty label=Codex pid=Some(" + std::to_string(shell) + ")"));

  process::ChildRegistry::global()->kill_all();
  EXPECT_TRUE(logs.contains("pid=" + std::to_string(job) + " name=sleep"));
  std::optional<PtyRunState> last;
  while (auto ev = within(rt_, p->events.recv())) {
    if (!*ev) break;
    last = **ev;
  }
  EXPECT_EQ(last, PtyRunState::exited(PtyTool::Codex, 128 + SIGKILL));
  EXPECT_TRUE(qb::testing::process_gone(shell));
  EXPECT_TRUE(qb::testing::gone_within(job));

  // A program that ends by itself leaves the registry before its exit is reported.
  auto done = pty::testing::start(rt_, {PtyTool::Kiro, {}, {}, {}, {}, "exit 0", {}, {}});
  ASSERT_TRUE(done) << done.error().chained();
  // Cleared so that the state left by the first session can't stand in for a missing event of the
  // second.
  last.reset();
  while (auto ev = within(rt_, done->events.recv())) {
    if (!*ev) break;
    last = **ev;
  }
  EXPECT_EQ(last, PtyRunState::exited(PtyTool::Kiro, 0));
  bool removed = false;
  for (const auto& r : logs.records()) {
    // The id in the middle of the message varies, so only its two ends are compared. The Kiro
    // label tells this removal from that of the Codex session.
    removed |= r.message.starts_with("[child-registry] remove id=") &&
               r.message.ends_with("kind=Pty label=Kiro");
  }
  EXPECT_TRUE(removed);
}

TEST_F(PtyRuntimeProcess, SessionsRunOnTheRuntimeWithoutThreadsOfTheirOwn) {
  auto thread_count = [] {
    std::size_t n = 0;
    // Linux lists one directory here for each thread of the process.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)entry;
      ++n;
    }
    return n;
  };
  // Starts a shell that prints "up" and then blocks in read, so the session is known to be running
  // and stays open while threads are counted.
  auto start_waiting = [&]() -> std::optional<pty::testing::Started> {
    auto p =
        pty::testing::start(rt_, {PtyTool::Generic, {}, {}, {}, {}, "echo up; read x", {}, {}});
    if (!p) return std::nullopt;
    std::string seen;
    if (within(rt_, pty::testing::read_until(p->out, "up", seen)) != true) return std::nullopt;
    return std::move(*p);
  };
  // Whatever the program starts once (the log writer, for one) is there after a first session.
  std::vector<pty::testing::Started> sessions;
  auto first = start_waiting();
  ASSERT_TRUE(first);
  sessions.push_back(std::move(*first));
  const auto before = thread_count();
  for (int i = 0; i < 3; ++i) {
    auto p = start_waiting();
    ASSERT_TRUE(p);
    sessions.push_back(std::move(*p));
  }
  // All four sessions are still open here, so even one thread per session would raise the count by
  // three.
  EXPECT_EQ(thread_count(), before);
  for (auto& s : sessions) {
    // The line feed completes the shell's read, which ends the script and with it the output.
    ASSERT_TRUE(s.input.send("\n"));
    std::string seen;
    EXPECT_EQ(within(rt_, pty::testing::read_until(s.out, "\x01never", seen)), false);
  }
}

TEST_F(PtyRuntimeProcess, UnstartableShellIsASpawnError) {
  // Built after the fixture's shell_, so this path is the one in force when the session starts.
  pty::testing::ShellEnv missing("/nonexistent/quillbay-shell");
  auto p = pty::testing::start(rt_, {PtyTool::Generic, {}, {}, {}, {}, {}, {}, {}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "Failed to spawn PTY child process");
  // The chained text adds the cause to the message; error 2 is ENOENT, the same condition the last
  // check tests in portable form.
  EXPECT_EQ(p.error().chained(),
            "Failed to spawn PTY child process: No such file or directory (os error 2)");
  EXPECT_EQ(p.error().cause, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace qb::pty::runtime
