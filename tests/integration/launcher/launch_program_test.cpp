// The launcher program run as a user runs it: dry runs printed as text and JSON, its error
// reports and exit codes, and real launches through fake terminal programs on PATH that record
// how they were started and then run the launch script, with a fake agent.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "core/platform/search_path.h"
#include "core/process/child.h"
#include "core/profiles/profile.h"
#include "core/profiles/profile_files.h"
#include "core/terminal/terminal_launch.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;

// Code stays at -1 when the launcher could not be started, did not finish in time or ended without
// an exit code, so such a run matches neither the 0 nor the 2 that the tests compare with.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Every test gets its own folder tree. agent() and terminal() put fake programs in bin_, launch()
// runs the real launcher with only bin_ and tools_ on PATH, the fakes write what they saw into
// rec_, and lines() and done() read it back.
class LaunchProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // This folder is handed over as XDG_RUNTIME_DIR, which by its standard belongs to the owner
    // alone, so the mode is set to exactly 0700 whatever the umask gave.
    stdfs::permissions(run_, stdfs::perms::owner_all, stdfs::perm_options::replace);
    // The programs the scripts use, and nothing else: no real terminal of this machine is found.
    const std::string system_path = "/usr/local/bin:/usr/bin:/bin";
    // A fake script that calls another external command needs that command added here, or the
    // shell will not find it. Commands such as printf, read and pwd are built into the shell and
    // need no entry.
    for (const char* tool : {"sh", "cat", "rm", "env", "stat", "dirname", "touch"}) {
      auto found = platform::find_program(tool, system_path);
      // A missing tool ends SetUp here, before the empty result is dereferenced, and gtest then
      // skips the test body.
      ASSERT_TRUE(found) << tool;
      // Linking single tools keeps the rest of the system folders off PATH, where a real terminal
      // could be picked instead of the fake one.
      stdfs::create_symlink(*found, tools_ / tool);
    }
    agent("codex");
  }

  // A fake agent: records its arguments, working folder and environment, then exits with
  // FAKE_AGENT_EXIT.
  void agent(const std::string& name) {
    // The record folder is pasted in when the script is written, while the rest is expanded when
    // it runs. Each argument goes on its own line, so "--a b" comes back from lines() as one entry
    // and can be told from two arguments.
    testing::write_script(bin_ / name, "rec='" + rec_.string() +
                                           "'\n"
                                           "printf '%s\\n' \"$@\" > \"$rec/agent.args\"\n"
                                           "pwd > \"$rec/agent.cwd\"\n"
                                           "env > \"$rec/agent.env\"\n"
                                           "exit \"${FAKE_AGENT_EXIT:-0}\"");
  }

  // A fake terminal program: records its arguments, its process and session ids, the modes of
  // the script and its folder and its environment, runs the script (the last argument) with no
  // input, and marks that it is done.
  void terminal(const std::string& name) {
    // The sixth field of /proc/PID/stat is the session id. The eval picks the last argument: with
    // three arguments it becomes script=${3}. The modes are read before the script runs, because
    // the script deletes itself. The done file is touched last, so once it exists all the other
    // records are complete.
    testing::write_script(bin_ / name,
                          "rec='" + rec_.string() +
                              "'\n"
                              "printf '%s\\n' \"$@\" > \"$rec/term.argv\"\n"
                              "read -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
                              "echo \"$$ $sid\" > \"$rec/term.session\"\n"
                              "eval \"script=\\${$#}\"\n"
                              "stat -c %a \"$script\" > \"$rec/script.mode\"\n"
                              "stat -c %a \"$(dirname \"$script\")\" > \"$rec/dir.mode\"\n"
                              "env > \"$rec/term.env\"\n"
                              "sh \"$script\" </dev/null > \"$rec/term.out\" 2>&1\n"
                              "touch \"$rec/done\"");
  }

  // The file name matters: these profiles carry no id, and the dry run expects the profileId "p".
  // Each call in one test uses the same path.
  stdfs::path profile(const std::string& json) const { return tmp_.file("p.json", json); }

  // bin_ comes before tools_, so a fake wins over a linked tool of the same name. The data,
  // runtime and home folders all lie in the temporary tree, away from the user's own settings.
  std::map<std::string, std::string> base_env() const {
    return {{"PATH", bin_.string() + ":" + tools_.string()},
            {"QUILLBAY_DATA_DIR", data_.string()},
            {"XDG_RUNTIME_DIR", run_.string()},
            {"HOME", home_.string()}};
  }

  // Runs the launcher to its end and collects both streams and the exit code. It changes no
  // member, so two threads can call it at once. Entries in extra replace base entries of the same
  // name.
  Outcome launch(const std::vector<std::string>& args,
                 std::map<std::string, std::string> extra = {}) const {
    auto env = base_env();
    for (auto& [k, v] : extra) env[k] = v;
    process::Command cmd;
    cmd.program = QB_LAUNCH_PROGRAM;
    cmd.args = args;
    cmd.env.assign(env.begin(), env.end());
    cmd.cwd = ws_;
    cmd.out = process::Stdio::Piped;
    cmd.err = process::Stdio::Piped;
    auto child = process::BlockingChild::spawn(cmd);
    EXPECT_TRUE(child.has_value());
    // gtest's ASSERT macros cannot be used in a function that returns a value, so the failure is
    // noted above and this return keeps the empty child from being used.
    if (!child) return {};
    // One deadline covers both reading and waiting: if the output takes 45 seconds to end, 15 are
    // left for the exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Outcome r;
    // Both pipes are drained before the wait, since a child blocked on a full pipe would never
    // exit.
    EXPECT_TRUE(child->read_output_until(r.out, r.err, deadline));
    auto status = child->wait_until(deadline);
    EXPECT_TRUE(status && *status);
    // Three layers are opened in turn: the wait worked, it returned a status, and the status holds
    // an exit code. If one is missing, code keeps its -1.
    if (status && *status && (*status)->code) r.code = *(*status)->code;
    return r;
  }

  // The fake terminal makes this file after the launch script has returned, so it also means that
  // the agent has finished.
  bool done() const { return stdfs::exists(rec_ / "done"); }

  std::vector<std::string> lines(const stdfs::path& file) const {
    return testing::read_lines(rec_ / file);
  }

  // Parsed from disk on each call, so the result is a snapshot: a change to it counts only once it
  // is written back.
  json::Json settings() const { return json::Json::parse(read_file(data_ / "settings.json")); }

  // With the error code overload a missing folder gives an empty range instead of an exception, so
  // "no folder yet" and "folder without scripts" both return an empty list.
  std::vector<stdfs::path> scripts() const {
    std::vector<stdfs::path> out;
    const stdfs::path dir = run_ / "quillbay" / "launch" / "scripts";
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
  }

  // Must stay the first member: the paths below are built from it in order of declaration, and it
  // is destroyed after them.
  testing::TempDir tmp_{"launch"};
  // Only a path, not made here, unlike the folders below: the usage error test checks that the
  // launcher has not created it.
  stdfs::path data_ = tmp_ / "data";
  stdfs::path run_ = tmp_.dir("run");
  stdfs::path ws_ = tmp_.dir("ws");
  stdfs::path bin_ = tmp_.dir("bin");
  stdfs::path tools_ = tmp_.dir("tools");
  stdfs::path rec_ = tmp_.dir("rec");
  stdfs::path home_ = tmp_.dir("home");
};

// A dry run must show the whole plan with secrets masked and open nothing, yet still store the
// agent program and the terminal that it found.
TEST_F(LaunchProgram, DryRunJsonMasksResolvesAndRemembersTheExecutable) {
  terminal("xterm");
  // The variable names differ in case and in where the telling word stands. AUTHOR is expected to
  // be masked as well, so a harmless name that contains AUTH is hidden, while HOME and PATH stay
  // readable.
  const auto path = profile(R"({"agent":"codex","workspace":")" + ws_.string() +
                            R"(","windowLabel":"Bob's \"agent\"","env":{
      "OPENAI_API_KEY":"sk-1","github_token":"g","MY_Secret_File":"s","ANTHROPIC_AUTH_TOKEN":"t",
      "AUTHOR":"a","HOME":"/h","PATH":"/p"},
      "args":{"native":["--x y","z"]},"cleanupPaths":["/tmp/c1"],"sessionId":null,
      "windowsProcessProbe":"Codex"})");
  const Outcome r = launch({"--profile-path", path.string(), "--dry-run", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string program = (bin_ / "codex").string();
  // The whole text is compared, which fixes key order, indentation and the final newline. The
  // launcher's own -c pair comes before the profile's arguments, the null sessionId is left out,
  // and the variables are in byte order, with github_token after the capitals.
  EXPECT_EQ(r.out, R"({
  "status": "dry-run",
  "plan": {
    "agent": "codex",
    "profileId": "p",
    "terminal": "system-terminal",
    "command": ")" + program +
                       R"(",
    "args": [
      "-c",
      "check_for_update_on_startup=false",
      "--x y",
      "z"
    ],
    "workspace": ")" + ws_.string() +
                       R"(",
    "env": {
      "ANTHROPIC_AUTH_TOKEN": "<redacted>",
      "AUTHOR": "<redacted>",
      "HOME": "/h",
      "MY_Secret_File": "<redacted>",
      "OPENAI_API_KEY": "<redacted>",
      "PATH": "/p",
      "github_token": "<redacted>"
    },
    "cleanupPaths": [
      "/tmp/c1"
    ],
    "windowLabel": "Bob's \"agent\"",
    "windowsProcessProbe": "Codex"
  }
}
)");
  // The program found on PATH is remembered for the agent, and the detected terminal stored;
  // a dry run opens nothing and writes no script.
  const auto s = settings();
  EXPECT_EQ(s["launcher"]["terminal"], "system-terminal");
  const auto& exe = s["launcher"]["agents"]["codex"]["executable"];
  EXPECT_EQ(exe["path"], program);
  EXPECT_EQ(exe["source"], "path_scan");
  EXPECT_EQ(exe["source_label"], "PATH scan");
  EXPECT_EQ(exe["rank"], 4000);
  // The fake terminal writes this file as soon as it starts, so its absence shows that no terminal
  // was opened.
  EXPECT_FALSE(stdfs::exists(rec_ / "term.argv"));
  EXPECT_TRUE(scripts().empty());
  EXPECT_FALSE(stdfs::exists(ws_ / ".agents"));

  // A second dry run takes the remembered executable even when PATH no longer has it.
  stdfs::create_directories(tmp_ / "kept");
  // With the agent moved out of bin_, a PATH search can no longer find it. The stored path is then
  // pointed at its new place, so the second run can succeed only through the settings.
  stdfs::rename(bin_ / "codex", tmp_ / "kept" / "codex");
  auto s2 = settings();
  s2["launcher"]["agents"]["codex"]["executable"]["path"] = (tmp_ / "kept" / "codex").string();
  testing::write_file(data_ / "settings.json", json::to_pretty(s2));
  const Outcome again = launch({"--profile-path", path.string(), "--dry-run"});
  ASSERT_EQ(again.code, 0) << again.err;
  // The text form joins arguments with spaces and does not quote them, so the two arguments "--x
  // y" and "z" are printed as "--x y z". The JSON form keeps them apart.
  EXPECT_EQ(again.out, "status: DryRun\ncommand: " + (tmp_ / "kept" / "codex").string() +
                           " -c check_for_update_on_startup=false --x y z\nworkspace: " +
                           ws_.string() + "\nterminal: system-terminal\n");
}

TEST_F(LaunchProgram, NamedProfileDryRun) {
  terminal("kitty");
  agent("claude");
  {
    // The profile helpers run in this process, not in the launcher, so they need the same data
    // folder in this environment. The block ends the override once the file is written.
    testing::ScopedEnv env("QUILLBAY_DATA_DIR", data_.string());
    profiles::ProfileDef p;
    p.id = "team";
    p.label = "Team";
    p.provider = "custom";
    p.auth_mode = profiles::AuthMode::ApiKey;
    p.credentials["api_key"] = "sk-secret";
    p.api_configs["anthropic"].enabled = true;
    p.api_configs["anthropic"].base_url = "https://api.example.test";
    p.api_configs["anthropic"].model = "claude-x";
    ASSERT_TRUE(
        profiles::write_profile_file(profiles::profile_path(p.id), p.to_pretty_json()).has_value());
  }
  // The stored profile names no workspace, so the one expected in the plan comes from this entry
  // for the default agent.
  testing::write_file(data_ / "settings.json",
                      R"({"workspaces":[],"default_agent":"claude","launcher":{"agents":{"claude":)"
                      R"({"workspace":")" +
                          ws_.string() + R"("}}}})");
  const Outcome r = launch({"--profile", "team", "--dry-run", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto doc = json::Json::parse(r.out);
  const auto& plan = doc["plan"];
  EXPECT_EQ(plan["agent"], "claude");
  EXPECT_EQ(plan["profileId"], "team");
  EXPECT_EQ(plan["launchTarget"], "claude");
  EXPECT_EQ(plan["windowLabel"], "Team");
  EXPECT_EQ(plan["workspace"], ws_.string());
  // The extra words are part of the command string itself here and not entries of the args list.
  EXPECT_EQ(plan["command"], (bin_ / "claude").string() + " code --permission-mode acceptEdits");
  EXPECT_EQ(plan["env"]["ANTHROPIC_BASE_URL"], "https://api.example.test");
  // The whole output is searched rather than one field, so the key may not turn up anywhere in the
  // plan.
  EXPECT_EQ(r.out.find("sk-secret"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& [k, v] : plan["env"].items()) names.push_back(k);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // The tray names the agent: it is used instead of the default, and refused when it cannot use
  // the profile.
  agent("pi");
  // The settings still name claude as the default agent, so a plan for pi shows that the option
  // wins.
  const Outcome chosen = launch({"--profile", "team", "--agent", "pi", "--dry-run", "--json"});
  ASSERT_EQ(chosen.code, 0) << chosen.err;
  EXPECT_EQ(json::Json::parse(chosen.out)["plan"]["agent"], "pi");
  const Outcome refused = launch({"--profile", "team", "--agent", "gemini", "--dry-run"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "qb-launch: profile 'team' cannot launch 'gemini'\n");

  // "Team" is the label of an existing profile whose id is "team", so it is well formed but not
  // found. The other two are refused as names, which gives a different message.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"Team", "qb-launch: profile 'Team' not found\n"},
           {"a..b", "qb-launch: invalid profile name 'a..b'\n"},
           {"  ", "qb-launch: invalid profile name '  '\n"},
       }) {
    const Outcome bad = launch({"--profile", name, "--dry-run"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err, want);
    EXPECT_EQ(bad.out, "");
  }
}

TEST_F(LaunchProgram, ErrorReportsAndExitCodes) {
  terminal("xterm");
  // Help and usage errors are answered before the data folder is touched.
  const Outcome help = launch({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Launch local coding agents through the @qb/launcher native boundary"),
            std::string::npos);
  EXPECT_NE(help.out.find("--profile-path PROFILE_PATH"), std::string::npos);
  const Outcome usage = launch({"--bogus"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out, "");
  // This has to come before any run that gets past argument checks, since such a run may create
  // the folder.
  EXPECT_FALSE(stdfs::exists(data_));

  // The text is 27 characters long, so the column 27 in the expected message is its closing brace
  // and not the cwd key, which starts at column 18.
  const auto bad_json = tmp_.file("bad.json", R"({"agent":"codex","cwd":"/"})");
  const auto good = profile(R"({"agent":"codex","workspace":")" + ws_.string() + R"("})");
  // This path exists but is a plain file, so the workspace check has to look at the kind of entry
  // and not just at whether it is there.
  const auto file_ws = tmp_.file("f.txt", "x");
  const auto file_profile =
      tmp_.file("fw.json", R"({"agent":"codex","workspace":")" + file_ws.string() + R"("})");
  // Holds only what differs between the cases; exit code 2 and an empty standard output are
  // demanded of all of them in the loop.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The case with --json expects the same plain text on standard error as the others: the option
  // does not turn error reports into JSON.
  const std::vector<Case> cases = {
      {{},
       "qb-launch: launch profile is required; pass --profile <name> or --profile-path <path>\n"},
      {{"--profile", "team", "--profile-path", good.string()},
       "qb-launch: use either --profile or --profile-path, not both\n"},
      {{"--profile-path", bad_json.string(), "--json"},
       "qb-launch: parse launch profile " + bad_json.string() +
           "\n\nCaused by:\n    unknown field `cwd`, expected one of `schemaVersion`, `id`, "
           "`agent`, `profileId`, `launchTarget`, `workspace`, `sessionId`, `terminal`, "
           "`command`, `executablePath`, `windowsExecutablePath`, `windowLabel`, `env`, `args`, "
           "`cleanupPaths`, `macosAppProbe`, `windowsProcessProbe` at line 1 column 27\n"},
      {{"--profile-path", (tmp_ / "missing.json").string()},
       "qb-launch: read launch profile " + (tmp_ / "missing.json").string() +
           "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"--profile-path", file_profile.string(), "--dry-run"},
       "qb-launch: workspace is not a directory: " + file_ws.string() + "\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = launch(c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The argument vector each terminal program gets, with the script last.
TEST_F(LaunchProgram, EachTerminalProgramRunsTheScriptInItsOwnSession) {
  // Pairs each program with the arguments expected before "sh" and the script path. For wezterm
  // the full vector is start, --, sh, script; for kitty it is just sh, script.
  const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"xdg-terminal-exec", {}}, {"x-terminal-emulator", {"-e"}}, {"gnome-terminal", {"--"}},
      {"konsole", {"-e"}},       {"xfce4-terminal", {"-x"}},      {"kitty", {}},
      {"alacritty", {"-e"}},     {"wezterm", {"start", "--"}},    {"xterm", {"-e"}},
  };
  const stdfs::path junk = tmp_.file("junk", "x");
  // A running program's MCP credential: the agent's entry in the workspace takes the token
  // from the agent's environment.
  const std::string token(64, 'e');
  testing::write_file(data_ / "auth.json",
                      R"({"port": 4321, "token": "t", "mcp_token": ")" + token + R"("})");
  // The label carries an escape character, and the variable and arguments carry quotes, a dollar
  // sign, backticks and a space, all of which must survive the trip through a shell script.
  const auto path = profile(R"({"agent":"codex","workspace":")" + ws_.string() +
                            R"(","windowLabel":"T\u001b]0;x","env":{"QUOTED":"it's $HOME `x`"},
      "args":{"native":["--a b","c'd"]},"cleanupPaths":[")" +
                            junk.string() + R"("]})");
  for (const auto& [program, lead] : kinds) {
    SCOPED_TRACE(program);
    // Only the agent stays. A terminal left from an earlier round could be chosen instead of the
    // one under test.
    for (const auto& e : stdfs::directory_iterator(bin_)) {
      if (e.path().filename() != "codex") stdfs::remove(e.path());
    }
    // The old done file must go, or the wait below would end at once and the checks would read
    // stale or half-written records.
    for (const auto& e : stdfs::directory_iterator(rec_)) stdfs::remove(e.path());
    // Written again in each round, because the previous launch deleted it as its cleanup path.
    testing::write_file(junk, "x");
    terminal(program);
    // The agent exits with 3 but the launcher is expected to return 0: its code tells whether the
    // terminal was opened. The agent's code shows up in the terminal output instead.
    const Outcome r = launch({"--profile-path", path.string()}, {{"FAKE_AGENT_EXIT", "3"}});
    ASSERT_EQ(r.code, 0) << r.err;
    // The launcher may return while the terminal is still working, so the records are read only
    // after this wait, and the round stops if it fails.
    ASSERT_TRUE(testing::eventually([&] { return done(); }, std::chrono::seconds(30)));

    const auto argv = lines("term.argv");
    ASSERT_FALSE(argv.empty());
    const stdfs::path script = argv.back();
    std::vector<std::string> want = lead;
    want.push_back("sh");
    want.push_back(script.string());
    EXPECT_EQ(argv, want);
    EXPECT_EQ(script.parent_path(), run_ / "quillbay" / "launch" / "scripts");
    EXPECT_NE(r.out.find("status: Launched\n"), std::string::npos);
    EXPECT_NE(r.out.find("script: " + script.string() + "\n"), std::string::npos);

    // Its own session, apart from ours; a private script in a private folder.
    const auto session = lines("term.session");
    ASSERT_EQ(session.size(), 1u);
    // The line holds the process id and the session id, such as "812 812". Equal numbers mean that
    // the terminal leads its session, and the next check shows that it is not the session of this
    // test.
    const auto space = session[0].find(' ');
    EXPECT_EQ(session[0].substr(0, space), session[0].substr(space + 1));
    EXPECT_NE(std::stol(session[0].substr(space + 1)), static_cast<long>(::getsid(0)));
    // No execute bit is needed, since the terminal is told to run sh with the script as its
    // argument.
    EXPECT_EQ(lines("script.mode"), std::vector<std::string>{"600"});
    EXPECT_EQ(lines("dir.mode"), std::vector<std::string>{"700"});

    // The agent ran in the workspace with the plan's arguments and environment; the script,
    // the cleanup path and nothing else are gone; the exit code was reported.
    EXPECT_EQ(lines("agent.args"), (std::vector<std::string>{
                                       "-c", "check_for_update_on_startup=false", "--a b", "c'd"}));
    EXPECT_EQ(lines("agent.cwd"), std::vector<std::string>{ws_.string()});
    const std::string env = read_file(rec_ / "agent.env");
    // The newlines at both ends make this match a whole line, so neither a longer variable name
    // nor a longer value can pass.
    EXPECT_NE(env.find("\nQUOTED=it's $HOME `x`\n"), std::string::npos);
    EXPECT_NE(env.find("\nCOLORTERM=truecolor\n"), std::string::npos);
    EXPECT_NE(env.find("\nPATH=" + bin_.string() + ":"), std::string::npos);
    EXPECT_NE(env.find("\nQUILLBAY_MCP_TOKEN=" + token + "\n"), std::string::npos);
    EXPECT_EQ(r.out.find(token), std::string::npos);
    // The workspace file may name the variable that holds the token but not the token itself,
    // which reaches the agent through its environment alone.
    const std::string config = read_file(ws_ / ".codex" / "config.toml");
    EXPECT_NE(config.find("bearer_token_env_var = \"QUILLBAY_MCP_TOKEN\""), std::string::npos)
        << config;
    EXPECT_EQ(config.find(token), std::string::npos) << config;
    EXPECT_EQ(read_file(rec_ / "term.env").find("QUILLBAY_CHILD_RUN"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(script));
    EXPECT_FALSE(stdfs::exists(junk));
    const std::string out = read_file(rec_ / "term.out");
    // Searching backwards from position 0 tests for a prefix. In the window title the label has
    // lost its escape character, which would otherwise break into the title sequence, so T,
    // escape, ]0;x becomes T]0;x.
    EXPECT_EQ(out.rfind("\x1b]0;Quillbay - T]0;x\x07# Quillbay profile: T\x1b]0;x\n", 0), 0u)
        << out;
    EXPECT_NE(out.find("\nCommand exited with code 3\n"), std::string::npos) << out;
  }
}

// Goes through a link, a folder open to others and a foreign owner in turn. Each fault is repaired
// before the next is set up, so every message can have only one cause.
TEST_F(LaunchProgram, UnsafeScriptsFolderIsRefusedAndNothingIsOpened) {
  terminal("xterm");
  const auto path = profile(R"({"agent":"codex","workspace":")" + ws_.string() + R"("})");
  const stdfs::path elsewhere = tmp_.dir("elsewhere");
  stdfs::create_directory_symlink(elsewhere, run_ / "quillbay");
  Outcome r = launch({"--profile-path", path.string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "qb-launch: unsafe launch scripts folder " + (run_ / "quillbay").string() +
                       ": not a folder (a symbolic link or a file)\n");
  // Nothing may be written through the link before it is refused.
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
  // Removes the link itself and not the folder it points to, which makes room for a real folder of
  // that name.
  stdfs::remove(run_ / "quillbay");

  stdfs::create_directories(run_ / "quillbay" / "launch");
  // The modes are set outright because new folders depend on the umask. The parent gets 0700 so
  // that only the inner folder, at 0755, can be the one refused.
  stdfs::permissions(run_ / "quillbay", stdfs::perms(0700));
  stdfs::permissions(run_ / "quillbay" / "launch", stdfs::perms(0755));
  r = launch({"--profile-path", path.string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "qb-launch: unsafe launch scripts folder " +
                       (run_ / "quillbay" / "launch").string() + ": open to other users\n");

  stdfs::permissions(run_ / "quillbay" / "launch", stdfs::perms(0700));
  // Only root can give a folder away, so for other users this condition is false and the ownership
  // check is left out.
  if (::geteuid() == 0 && ::chown((run_ / "quillbay").c_str(), 65534, 65534) == 0) {
    r = launch({"--profile-path", path.string()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qb-launch: unsafe launch scripts folder " + (run_ / "quillbay").string() +
                         ": owned by another user\n");
  }
  EXPECT_FALSE(stdfs::exists(rec_ / "term.argv"));
  EXPECT_TRUE(scripts().empty());
}

TEST_F(LaunchProgram, FailedOpenLeavesNothingBehind) {
  // A terminal program that cannot be executed.
  testing::write_file(bin_ / "xterm", "#!/nonexistent/interpreter\n");
  // The execute bit lets the PATH search accept the file. Starting it then fails because its
  // interpreter does not exist, and the system reports that as "No such file or directory"
  // although xterm itself is there.
  stdfs::permissions(bin_ / "xterm", stdfs::perms(0755));
  const auto path = profile(R"({"agent":"codex","workspace":")" + ws_.string() + R"("})");
  const Outcome r = launch({"--profile-path", path.string(), "--json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "qb-launch: open xterm\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_TRUE(scripts().empty());
  // Nor in the workspace: the skills written for the launch went with it.
  EXPECT_TRUE(stdfs::is_empty(ws_));

  // A desktop app launch: neither app exists for Linux, so it fails before a script is written.
  terminal("xterm");
  const auto app =
      tmp_.file("app.json", R"({"agent":"claude-desktop","command":"Start-Process Claude",)"
                            R"("workspace":")" +
                                ws_.string() + R"("})");
  const Outcome desktop = launch({"--profile-path", app.string()});
  EXPECT_EQ(desktop.code, 2);
  EXPECT_EQ(desktop.err, "qb-launch: desktop app 'Claude' was not found\n");
  EXPECT_TRUE(scripts().empty());
  EXPECT_FALSE(stdfs::exists(rec_ / "term.argv"));
  // The same profile can still be planned: looking for the app belongs to launching, not to the
  // dry run.
  const Outcome desktop_plan = launch({"--profile-path", app.string(), "--dry-run"});
  EXPECT_EQ(desktop_plan.code, 0) << desktop_plan.err;
  // The space before the newline stays because the command is followed by a space and then by an
  // empty list of arguments.
  EXPECT_NE(desktop_plan.out.find("command: Start-Process Claude \n"), std::string::npos);

  // No terminal program at all: the plan fails and nothing is stored.
  stdfs::remove(bin_ / "xterm");
  // Removes what the earlier runs stored, so that the check at the end sees only what the failing
  // run writes.
  stdfs::remove(data_ / "settings.json");
  const Outcome none = launch({"--profile-path", path.string(), "--dry-run"});
  EXPECT_EQ(none.code, 2);
  // The programs are listed in the order of the table in the session test above, so a new terminal
  // kind has to be added in both places.
  EXPECT_EQ(none.err,
            "qb-launch: no terminal program found on PATH (tried xdg-terminal-exec, "
            "x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal, kitty, alacritty, "
            "wezterm, xterm)\n");
  const auto settings_file = data_ / "settings.json";
  // The file may exist as long as it does not mention a terminal. It is read only if it exists,
  // since && stops at the first false operand.
  EXPECT_FALSE(stdfs::exists(settings_file) &&
               read_file(settings_file).find("terminal") != std::string::npos);
}

// Both runs start without a settings file and want to store the same detected terminal, so they
// compete to write it.
TEST_F(LaunchProgram, TwoLaunchesAtOnceStoreOneTerminal) {
  terminal("konsole");
  const auto path = profile(R"({"agent":"codex","workspace":")" + ws_.string() + R"("})");
  Outcome a, b;
  // Only this thread writes a, and it is read after the join, so the two results need no lock.
  std::thread first([&] { a = launch({"--profile-path", path.string(), "--dry-run"}); });
  b = launch({"--profile-path", path.string(), "--dry-run"});
  first.join();
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(b.code, 0) << b.err;
  const auto s = settings();
  EXPECT_EQ(s["launcher"]["terminal"], "system-terminal");
  const std::string text = read_file(data_ / "settings.json");
  // The first and the last match being the same means that the key appears once. The value
  // "system-terminal" does not count, because the search text begins with a quote.
  EXPECT_EQ(text.find("\"terminal\""), text.rfind("\"terminal\""));
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// The launch profile file the desktop program writes for a prepared launch: the agent at a path
// holding a space (quoted as program resolution quotes it), a workspace with a space and
// arguments a shell would expand all reach the agent whole, and the file removes itself.
TEST_F(LaunchProgram, TheDesktopLaunchProfileReachesTheAgentWhole) {
  terminal("xterm");
  const stdfs::path tools = tmp_.dir("my tools");
  // The copied script still records into rec_, as that path is written inside it. The original is
  // removed below, so only the path with the space can lead to an agent.
  stdfs::copy_file(bin_ / "codex", tools / "codex");
  stdfs::permissions(tools / "codex", stdfs::perms(0755));
  stdfs::remove(bin_ / "codex");
  const stdfs::path workspace = tmp_.dir("my project");
  terminal::TerminalLaunch prepared;
  // The command is shell text and not a bare path: without the quotes it would be split at the
  // space in "my tools".
  prepared.command = "'" + (tools / "codex").string() + "'";
  prepared.args = {"a b", "$HOME", "*", "it's", "`x`"};
  prepared.env = {{"QUILLBAY_LAUNCH_ID", "l-1"}, {"SPACED", "x y $z"}};
  prepared.window_label = "Work";
  prepared.workspace = workspace;
  const stdfs::path file = data_ / "launch-profiles" / "l-1.json";
  stdfs::create_directories(file.parent_path());
  // The profile is given its own path, and the last check expects the launch to have removed that
  // file.
  testing::write_file(file, terminal::launch_profile_text(
                                prepared, terminal::LaunchIdentity::for_profile("codex", "p", {}),
                                "l-1", terminal::TerminalKind::SystemTerminal, file));

  const Outcome r = launch({"--profile-path", file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(testing::eventually([&] { return done(); }, std::chrono::seconds(30)));
  const auto args = lines("agent.args");
  // Guards the step back by five from the end. The launcher may put arguments of its own first, so
  // only the last five are compared.
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
            (std::vector<std::string>{"a b", "$HOME", "*", "it's", "`x`"}));
  EXPECT_EQ(lines("agent.cwd"), std::vector<std::string>{stdfs::canonical(workspace).string()});
  const auto env = lines("agent.env");
  EXPECT_NE(std::find(env.begin(), env.end(), "SPACED=x y $z"), env.end());
  EXPECT_FALSE(stdfs::exists(file));
}

}  // namespace
}  // namespace qb
