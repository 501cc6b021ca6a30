/*
 * Checks the search path functions in two ways: fixed tables for the pure text functions, and real
 * /bin/sh runs in temporary folders where a shell or a profile file takes part. The shell fixture
 * feeds a machine file and a scripted SHELL through read_login_shell_path and login_path, so
 * marks, merging and the time-out are tested together. The folder fixture appends to a profile and
 * then sources it, so the quoting is judged by what a shell makes of it. The Windows forms are
 * compared as text and values only; no PowerShell is started.
 */
#include "core/process/env/login_path.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "core/process/env/child_run.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::process::env {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qb::testing::TempDir;

// Each pass replaces the references that are there when it starts. "%OUTER%;%INNER%" first becomes
// "%INNER%\x;in" and then "in\x;in". "%SELF%" gains one "x" per pass, so the eight in the expected
// text pin the pass limit.
TEST(LoginPathExpand, References) {
  const EnvMap vars{{"SYSTEMROOT", R"(C:\Windows)"},
                    {"OUTER", "%INNER%\\x"},
                    {"INNER", "in"},
                    {"SELF", "%SELF%x"}};
  const std::pair<std::string, std::string> cases[] = {
      {R"(%SystemRoot%\system32)", R"(C:\Windows\system32)"},
      {R"(%systemroot%\system32)", R"(C:\Windows\system32)"},
      {"%Missing%;a", "%Missing%;a"},
      {"a%b", "a%b"},
      {"%OUTER%;%INNER%", R"(in\x;in)"},
      {"%%", "%%"},
      {"%SELF%", "%SELF%xxxxxxxx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_env_refs(in, vars), out) << in;
}

TEST(LoginPathMerge, FirstFormOfEachFolderWins) {
  // "/usr/bin/" keeps its slash because the first spelling is what goes out; the later " /usr/bin
  // " and "/opt/tool/" only match its key and that of "/Opt/Tool". The empty piece before "/x" is
  // dropped.
  EXPECT_EQ(
      merge_search_paths({"/usr/bin/:/Opt/Tool", std::nullopt, " /usr/bin : /opt/tool/ ::/x"}),
      "/usr/bin/:/Opt/Tool:/x");
  EXPECT_EQ(merge_search_paths({" : ", std::nullopt, ""}), std::nullopt);
  // The root folder must survive the trimming of trailing slashes: "/" and "//" count as the same
  // folder, and the first is kept as written.
  EXPECT_EQ(merge_search_paths({"/:", "//"}), "/");
}

// Two adjacent marks give an empty answer, which differs from no answer. With four marks the pair
// around "new" counts, so earlier output that happens to hold marks does no harm.
TEST(LoginPathAnswer, TextBetweenTheLastTwoMarks) {
  const std::string mark = "__QB_LOGIN_PATH__";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"motd\n" + mark + "/u/bin:/usr/bin" + mark + "\nbye\n", "/u/bin:/usr/bin"},
      {mark + mark, ""},
      {mark + "old" + mark + "noise" + mark + "new" + mark, "new"},
      {"", std::nullopt},
      {mark + "/usr/bin", std::nullopt},
      // Two marks that overlap are no pair of marks.
      {"__QB_LOGIN_PATH__QB_LOGIN_PATH__", std::nullopt},
  };
  for (const auto& [out, answer] : cases) EXPECT_EQ(login_shell_answer(out), answer) << out;
}

TEST(LoginPathCompute, SourcesInOrderElseTheBasePath) {
  LoginPathSources s{.machine = {}, .user = {}, .current = {{"PATH", "/c"}}, .base_path = "/base"};
  EXPECT_EQ(compute_login_path(s), "/base");

  // A machine map without PATH still counts as a source, so the base path stays out and the user's
  // pieces come first.
  s.machine = {{"LANG", "C"}};
  s.user = {{"PATH", "/u:/m"}};
  EXPECT_EQ(compute_login_path(s), "/u:/m:/c");
  s.machine = {{"PATH", "/m/"}};
  // The machine's "/m/" now comes before the user's "/m", which is dropped as the same folder.
  EXPECT_EQ(compute_login_path(s), "/m/:/u:/c");

  // The blank machine PATH leaves nothing to merge, and the fallback has no value either, so the
  // result is none rather than an empty string.
  s = {.machine = {{"PATH", " "}}, .user = {}, .current = {}, .base_path = std::nullopt};
  EXPECT_EQ(compute_login_path(s), std::nullopt);
}

TEST(LoginPathEnvFile, ParsesTheEnvironmentFileForm) {
  TempDir tmp;
  const auto file = tmp.file("environment",
                             "# comment\n"
                             "PATH=\"/usr/local/bin:/usr/bin\"\n"
                             "\n"
                             "  export LANG='C.UTF-8'  \n"
                             "EDITOR=vi\n"
                             "HALF=\"open\n"
                             "no equals sign\n"
                             "=nameless\n");
  // Quotes go only as a matching pair, so HALF keeps its lone one. Lines without "=" or without a
  // name are skipped and do not stop the parsing.
  EXPECT_EQ(read_env_file(file), (EnvMap{{"PATH", "/usr/local/bin:/usr/bin"},
                                         {"LANG", "C.UTF-8"},
                                         {"EDITOR", "vi"},
                                         {"HALF", "\"open"}}));
  EXPECT_TRUE(read_env_file(tmp / "missing").empty());
}

class LoginPathShell : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp: members are initialized in declaration order, and this initializer
  // already writes into the folder.
  fs::path machine_file = tmp.file("environment", "PATH=\"/m/bin:/usr/bin\"\n");
};

// The script exits with 9 unless its first argument is -l, so the expected answer also proves that
// a login shell was asked for. It then hands the remaining arguments to a plain /bin/sh.
TEST_F(LoginPathShell, MergesMachineLoginShellAndCurrentPaths) {
  // A login shell whose profile prints noise and prepends a folder, then runs the command.
  const auto shell = tmp.script("shell",
                                "echo 'welcome'\n"
                                "PATH=/u/bin:$PATH; export PATH\n"
                                "[ \"$1\" = -l ] || exit 9\n"
                                "shift\n"
                                "exec /bin/sh \"$@\"\n");
  const EnvMap current{{"SHELL", shell.string()}, {"PATH", "/usr/bin:/c/bin:/U/BIN/"}};

  // The raw answer still holds "/U/BIN/" beside "/u/bin"; duplicates go only in the merge. There
  // the machine's two folders lead, the shell adds "/u/bin" and "/c/bin", and the current PATH
  // brings nothing new.
  EXPECT_EQ(read_login_shell_path(current, 10s), "/u/bin:/usr/bin:/c/bin:/U/BIN/");
  EXPECT_EQ(login_path({.machine_env_file = machine_file,
                        .current_env = current,
                        .shell_env = {},
                        .shell_timeout = 10s}),
            "/m/bin:/usr/bin:/u/bin:/c/bin");
}

TEST_F(LoginPathShell, HangingShellIsKilledAtTheTimeOut) {
  const auto pid_file = tmp / "pid";
  // exec keeps the process id, so the number written by echo is that of the sleeping process
  // itself.
  const auto shell = tmp.script("shell", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  const EnvMap current{{"SHELL", shell.string()}, {"PATH", "/c/bin"}};
  const auto start = std::chrono::steady_clock::now();

  auto path = login_path({.machine_env_file = machine_file,
                          .current_env = current,
                          .shell_env = {},
                          .shell_timeout = 300ms});

  // The bound lies well above the 300 ms time-out, for slow machines, and well below the 60 s
  // sleep, so waiting for the shell to end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(path, "/m/bin:/usr/bin:/c/bin");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  // Stops the test when no id was written; kill with 0 would address the test's own process group.
  ASSERT_GT(pid, 0);
  errno = 0;
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for would still be found, so ESRCH shows that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(LoginPathShell, FailingShellsGiveNoUserPath) {
  const EnvMap missing{{"SHELL", (tmp / "no-such-shell").string()}};
  EXPECT_EQ(read_login_shell_path(missing, 10s), std::nullopt);
  // A shell that ends with code 0 but prints no marks is no answer either.
  const EnvMap silent{{"SHELL", tmp.script("quiet", "exit 0\n").string()}};
  EXPECT_EQ(read_login_shell_path(silent, 10s), std::nullopt);
}

class LoginPathAddFolder : public ::testing::Test {
 protected:
  TempDir tmp;
  // Only a path; the file does not exist until a test or the tested function writes it.
  fs::path profile = tmp / "profile";

  // PATH after sourcing the profile in a fresh shell.
  std::string sourced_path() {
    // The child gets "/start" as its whole PATH, so whatever follows it in the output comes from
    // the profile. printf adds no line feed, which allows an exact comparison.
    auto ran =
        run_child_blocking({.program = "/bin/sh",
                            .args = {"-c", ". '" + profile.string() + "'; printf %s \"$PATH\""},
                            .env = {{"PATH", "/start"}},
                            .cwd = tmp.path()},
                           10s);
    return ran ? ran->out : "(failed)";
  }
};

// The folder name holds a quote, a command substitution and backquotes, all of which the shell
// must take literally. As the profile lacks a final line feed, one has to be added first, or the
// export line would be glued to "umask 022".
TEST_F(LoginPathAddFolder, AppendsOneQuotedExportLine) {
  tmp.file("profile", "umask 022");  // no final line feed
  const auto folder = tmp / "it's $(touch pwned) `x`";

  ASSERT_TRUE(add_to_user_path_in(folder, profile, "/usr/bin"));
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_TRUE(add_to_user_path_in(folder, profile, std::nullopt));  // line already there

  EXPECT_EQ(qb::testing::read_file(profile),
            "umask 022\n" + profile_export_line(folder.string()) + "\n");
  EXPECT_EQ(sourced_path(), "/start:" + folder.string());
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
}

TEST_F(LoginPathAddFolder, FolderAlreadyOnTheStoredPathChangesNothing) {
  const auto folder = tmp.dir("Npm/bin");
  // The stored forms are the exact folder, the folder with extra slashes and blank pieces after
  // it, and the folder in other letter case.
  for (const std::string& stored : {folder.string(), "/a:" + folder.string() + "//: :",
                                    "/x:" + tmp.path().string() + "/npm/BIN"}) {
    ASSERT_TRUE(add_to_user_path_in(folder, profile, stored)) << stored;
    EXPECT_FALSE(fs::exists(profile)) << stored;
  }
}

TEST_F(LoginPathAddFolder, Failures) {
  // A ":" inside the name would split it into two pieces of the search path, so such a folder is
  // refused.
  EXPECT_EQ(add_to_user_path_in(tmp / "a:b", profile, ""),
            std::unexpected(std::string(
                "updating user PATH failed: the folder name holds \":\" or a line feed")));
  // The profile is a directory here, so writing it fails and the error carries the prefix; a
  // failure to create the folder, as in the next case, gives the bare OS text.
  EXPECT_EQ(add_to_user_path_in(tmp.dir("bin"), tmp.dir("profile-dir"), ""),
            std::unexpected(std::string("updating user PATH: Is a directory (os error 21)")));
  tmp.file("file", "");
  EXPECT_EQ(add_to_user_path_in(tmp / "file/sub", profile, ""),
            std::unexpected(std::string("Not a directory (os error 20)")));
}

TEST(WindowsLoginPathMerge, FirstFormOfEachFolderWins) {
  const std::pair<std::vector<std::optional<std::string>>, std::optional<std::string>> cases[] = {
      {{R"(C:\Tools\;C:\Windows)", std::nullopt, R"(c:\tools;C:\WINDOWS\\;C:\Node/)"},
       R"(C:\Tools\;C:\Windows;C:\Node/)"},
      // Pieces are trimmed, blank ones dropped; a drive colon does not split a piece.
      {{" ; C:\\a ;;", "  ", "D:\\b"}, R"(C:\a;D:\b)"},
      // Pieces made only of separators share the empty key: the first one stays.
      {{R"(\;/;C:\x)"}, R"(\;C:\x)"},
      {{" ; ", std::nullopt, ""}, std::nullopt},
  };
  // The label uses the first path of the case, so each list needs at least one entry; "-" stands
  // in for an unset one.
  for (const auto& [paths, merged] : cases) {
    EXPECT_EQ(windows_merge_search_paths(paths), merged) << paths.front().value_or("-");
  }
}

TEST(WindowsLoginPathCompute, RegistryValuesExpandedAndMergedInOrder) {
  struct Case {
    const char* name;
    LoginPathSources sources;
    std::optional<std::string> path;
  };
  // The names are in mixed case on purpose, as the look-up has to upper-case them. This PATH is
  // merged unexpanded, which is why "%TOOLS%" appears literally in the results.
  const EnvMap current{{"SystemRoot", R"(C:\Windows)"}, {"Path", R"(C:\own;%TOOLS%)"}};
  const Case cases[] = {
      {"no registry values: the base PATH",
       {.machine = {}, .user = {}, .current = current, .base_path = "base"},
       "base"},
      {"references through the program's variables, any letter case",
       {.machine = {{"Path", R"(%SystemRoot%\system32;%systemroot%\x;%Missing%\y)"}},
        .user = {},
        .current = current,
        .base_path = {}},
       R"(C:\Windows\system32;C:\Windows\x;%Missing%\y;C:\own;%TOOLS%)"},
      {"a user value wins over a machine value, which wins over the program's own",
       {.machine = {{"SYSTEMROOT", R"(D:\Win)"}, {"TOOLS", R"(D:\t)"}, {"PATH", "%SYSTEMROOT%"}},
        .user = {{"tools", R"(E:\t)"}},
        .current = current,
        .base_path = {}},
       R"(D:\Win;C:\own;%TOOLS%)"},
      {"the user's %PATH% stands for the expanded machine PATH",
       {.machine = {{"PATH", R"(%SystemRoot%;C:\m)"}},
        .user = {{"PATH", R"(%PATH%;C:\u;c:\M\)"}},
        .current = {{"SystemRoot", R"(C:\Windows)"}},
        .base_path = {}},
       R"(C:\Windows;C:\m;C:\u)"},
      {"nothing left after merging: the base PATH",
       {.machine = {{"PATH", " ; "}}, .user = {}, .current = {}, .base_path = "base"},
       "base"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_compute_login_path(c.sources), c.path) << c.name;
}

TEST(WindowsUserPath, ScriptCommandAndFailureText) {
  // Size, start, end and comparison line together pin the script; an edit to its text has to
  // update these values.
  EXPECT_EQ(kWindowsUserPathScript.size(), 469u);
  EXPECT_TRUE(kWindowsUserPathScript.starts_with("\n$dir = $args[0]\n"));
  EXPECT_TRUE(kWindowsUserPathScript.ends_with(
      "\n[Environment]::SetEnvironmentVariable('Path', ($current.TrimEnd(';') + ';' + $dir), "
      "'User')\n"));
  EXPECT_NE(kWindowsUserPathScript.find(
                "\n  if ($part.TrimEnd('\\') -ieq $dir.TrimEnd('\\')) { exit 0 }\n"),
            std::string_view::npos);

  // The folder with a space stays one argument of its own, without added quotes, since the script
  // reads it as $args[0].
  const auto spec = windows_add_to_user_path_command(R"(C:\Users\a b\npm)", {{"PATH", "p"}});
  EXPECT_EQ(spec.program, "powershell.exe");
  EXPECT_EQ(spec.args,
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                      std::string(kWindowsUserPathScript), R"(C:\Users\a b\npm)"}));
  EXPECT_EQ(spec.env, (EnvMap{{"PATH", "p"}}));

  // The invalid byte becomes the three UTF-8 bytes of U+FFFD. With empty error output the prefix
  // remains, including its final space.
  const std::pair<std::string, std::string> failures[] = {
      {"  Access is denied.\r\n", "updating user PATH failed: Access is denied."},
      {"bad \xff byte\n", "updating user PATH failed: bad \xEF\xBF\xBD byte"},
      {"", "updating user PATH failed: "},
  };
  for (const auto& [err, text] : failures) EXPECT_EQ(windows_user_path_failure(err), text) << err;
}

}  // namespace
}  // namespace qb::process::env
