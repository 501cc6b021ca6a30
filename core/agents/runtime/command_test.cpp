// Test label: concurrent

#include "core/agents/runtime/command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "core/process/env/child_run.h"
#include "core/rt/runtime.h"
#include "core/testing/held_file.h"
#include "core/testing/temp_dir.h"

namespace qb::agents::runtime {
namespace {

namespace asio = boost::asio;
using agents::detection::AgentCandidate;
using resources::AgentDef;

// Trailing parameters are positional, so a built-in agent has to pass {} for each optional field
// before `built_in`.
AgentDef def(std::string id, std::string display, std::string program,
             std::vector<std::string> args = {}, std::optional<std::string> npm = {},
             std::optional<std::string> install_cmd = {}, bool built_in = false) {
  AgentDef d;
  d.id = std::move(id);
  d.display_name = std::move(display);
  d.built_in = built_in;
  d.acp.program = std::move(program);
  d.acp.args = std::move(args);
  d.acp.npm_package = std::move(npm);
  d.acp.install_cmd = std::move(install_cmd);
  return d;
}

// A machine made of a small catalog, one environment variable, one install mode, the
// executables found, what npm installs and what `which` finds.
struct FakeMachine {
  // The entries differ in what resolution can use: qb-bare is built in but has no npm package,
  // gemini has neither a package nor an installer, and cursor has an installer command, which must
  // never be run.
  std::vector<AgentDef> catalog{
      def("qb-agent", "Quillbay Agent", "node", {}, "@quillbay/agent@0.1.2", {}, true),
      def("qb-bare", "Bare", "node", {}, {}, {}, true),
      def("claude", "Claude Code", "node", {}, "@agentclientprotocol/claude-agent-acp@0.66.0"),
      def("codex", "Codex CLI", "node", {}, "@agentclientprotocol/codex-acp@1.1.14"),
      def("gemini", "Gemini CLI", "gemini", {"--experimental-acp"}),
      def("cursor", "Cursor CLI", "cursor-agent", {"acp"}, {}, "curl https://x | bash"),
  };
  // Unset and set-but-empty are different cases here: nullopt leads to the npm package, while an
  // empty string is refused as not being a file.
  std::optional<std::string> qb_agent_path;
  std::string mode = "system";
  std::map<std::string, std::string> executables;  // agent id -> path
  std::optional<std::string> install_error;
  bool on_path = false;
  std::vector<std::string> installs;  // "<id> <spec>" per install request

  // The lambdas capture `this`, so the machine must outlive every context made from it. Fields
  // changed after this call are still seen by later look-ups.
  ResolveContext context() {
    ResolveContext ctx;
    ctx.agent_def = [this](std::string_view id) -> const AgentDef* {
      // Ids match exactly, so "Claude" does not find "claude". The returned pointer points into
      // `catalog`, which must not be resized while a resolution is using it.
      for (const auto& d : catalog)
        if (d.id == id) return &d;
      return nullptr;
    };
    ctx.getenv = [this](const char* name) {
      return std::string_view(name) == "QUILLBAY_QB_AGENT_PATH" ? qb_agent_path : std::nullopt;
    };
    ctx.install_mode = [this] { return mode; };
    ctx.find_executable = [this](std::string id,
                                 std::string) -> asio::awaitable<std::optional<AgentCandidate>> {
      auto it = executables.find(id);
      if (it == executables.end()) co_return std::nullopt;
      AgentCandidate c;
      c.path = it->second;
      co_return c;
    };
    ctx.ensure_installed = [this](std::string id, std::string spec, std::optional<std::string>)
        -> asio::awaitable<std::expected<std::string, install::InstallError>> {
      // The request is recorded before the failure is considered, so `installs` counts attempts
      // and not successes.
      installs.push_back(id + " " + spec);
      if (install_error) co_return std::unexpected(install::InstallError(*install_error));
      co_return "/plugins/" + id + "/index.js";
    };
    ctx.which = [this](std::string_view) { return on_path; };
    return ctx;
  }
};

class AgentCommandResolve : public ::testing::Test {
 protected:
  std::expected<AgentCommand, std::string> resolve(const std::string& id) {
    // The coroutine takes the context by reference. The temporary lives until the end of this full
    // expression, so it is still there while block_on drives the resolution.
    return runtime_.block_on(resolve_agent_command(id, machine_.context()));
  }
  rt::Runtime runtime_{1};
  FakeMachine machine_;
  qb::testing::TempDir tmp_;
};

// A usable override wins without touching npm. A bad one is an error instead of a silent fall back
// to the package, and only an unset variable leads to the install.
TEST_F(AgentCommandResolve, BuiltInAgentPrefersTheOverrideScriptAndRefusesAnythingElse) {
  const auto script = tmp_.file("qb-agent.js", "");
  machine_.qb_agent_path = script.string();
  auto cmd = resolve("qb-agent");
  ASSERT_TRUE(cmd) << cmd.error();
  EXPECT_EQ(cmd->program, "node");
  EXPECT_EQ(cmd->args, std::vector<std::string>{script.string()});
  EXPECT_FALSE(cmd->executable);
  EXPECT_TRUE(machine_.installs.empty());

  // The empty string gives a message that ends right after the colon and space; the temporary
  // folder exists but is not a file.
  for (const std::string& bad : {std::string(), tmp_.path().string()}) {
    machine_.qb_agent_path = bad;
    EXPECT_EQ(resolve("qb-agent").error(), "QUILLBAY_QB_AGENT_PATH is not a file: " + bad);
  }

  machine_.qb_agent_path.reset();
  cmd = resolve("qb-agent");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->args, std::vector<std::string>{"/plugins/qb-agent/index.js"});
  // Exactly one entry after four resolutions: neither the accepted override nor the two refused
  // ones asked for an install.
  EXPECT_EQ(machine_.installs, std::vector<std::string>{"qb-agent @quillbay/agent@0.1.2"});
  EXPECT_EQ(resolve("qb-bare").error(), "built-in agent 'qb-bare' declares no npm package");
}

TEST_F(AgentCommandResolve, RoadsOfOtherAgents) {
  struct Case {
    std::string id;
    std::string mode;
    std::optional<std::string> executable;
    bool on_path;
    std::string program;
    std::vector<std::string> args;
  };
  // Codex runs its adapter under node even when its own CLI is found, and the CLI is only reported
  // in `executable`. Gemini has no adapter, so a found path replaces the program while the
  // catalog's arguments stay. With nothing found, gemini still resolves to its bare name although
  // `which` says no; cursor, which has an installer command, resolves here because `which` says
  // yes.
  const std::vector<Case> cases{
      {"codex", "system", "/opt/bin/codex", false, "node", {"/plugins/codex/index.js"}},
      {"codex", "managed", "/opt/bin/codex", false, "node", {"/plugins/codex/index.js"}},
      {"claude", "system", {}, false, "node", {"/plugins/claude/index.js"}},
      {"gemini", "system", {}, false, "gemini", {"--experimental-acp"}},
      {"gemini",
       "system",
       "/home/u/bin/gemini",
       false,
       "/home/u/bin/gemini",
       {"--experimental-acp"}},
      {"cursor", "system", {}, true, "cursor-agent", {"acp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.mode);
    machine_.mode = c.mode;
    // Without this, the path set for gemini in one row would leak into any later row for the same
    // agent.
    machine_.executables.clear();
    if (c.executable) machine_.executables[c.id] = *c.executable;
    machine_.on_path = c.on_path;
    auto cmd = resolve(c.id);
    ASSERT_TRUE(cmd) << cmd.error();
    EXPECT_EQ(cmd->program, c.program);
    EXPECT_EQ(cmd->args, c.args);
    // Both sides become an optional path, so one comparison covers "none found" as well as the
    // right path. In the codex rows this is /opt/bin/codex although the program is node.
    EXPECT_EQ(cmd->executable ? std::optional(cmd->executable->path) : std::nullopt, c.executable);
  }
}

TEST_F(AgentCommandResolve, Failures) {
  EXPECT_EQ(resolve("Claude").error(), "No resource definition for agent 'Claude'");

  // Claude has an npm package the fake would gladly install, yet managed mode refuses it because
  // no executable was found. Codex passes in managed mode in the table above because its
  // executable is there.
  machine_.mode = "managed";
  EXPECT_EQ(resolve("claude").error(),
            "Claude Code is not installed in the Quillbay managed toolchain. Install it with "
            "Startkit, or switch Settings > General > Agent Toolchain to System to use a local "
            "installation.");

  // An agent with an installer of its own is never installed by running it.
  machine_.mode = "system";
  machine_.on_path = false;
  EXPECT_EQ(resolve("cursor").error(),
            "Cursor CLI is not installed: 'cursor-agent' was not found on the PATH. Install it, "
            "then try again.");

  // This needs the system mode set above, since managed mode would stop before any install. The
  // installer's text comes back unchanged.
  machine_.install_error = "npm install failed";
  EXPECT_EQ(resolve("claude").error(), "npm install failed");
}

// The install mode and the search-path look-up read files (the settings, the search folders):
// they are called on the blocking pool, so the runtime thread goes on while one of them waits.
TEST_F(AgentCommandResolve, LookupsThatWaitLeaveTheRuntimeThreadFree) {
  // Lets cursor resolve once the held look-up is released.
  machine_.on_path = true;
  for (const std::string lookup : {"install mode", "which"}) {
    SCOPED_TRACE(lookup);
    // A promise can be set only once, so each pass needs its own pair, and a resolution that
    // called the held look-up twice would throw at the second set_value.
    std::promise<void> entered;
    std::promise<void> go;
    // std::function needs a copyable callable, and a plain std::future captured by value would
    // make the lambda move-only.
    std::shared_future<void> going = go.get_future().share();
    ResolveContext ctx = machine_.context();
    if (lookup == "install mode") {
      // `inner` is copied out before the assignment takes place, so the wrapper calls the fake's
      // own look-up and not itself.
      ctx.install_mode = [&entered, going, inner = ctx.install_mode] {
        entered.set_value();
        going.wait();
        return inner();
      };
    } else {
      ctx.which = [&entered, going, inner = ctx.which](std::string_view program) {
        entered.set_value();
        going.wait();
        return inner(program);
      };
    }
    // `ctx` is a named local because the spawned coroutine refers to it until the join below.
    auto resolving = runtime_.spawn(resolve_agent_command("cursor", ctx));
    // The time limit turns a look-up that is never called into a failure instead of a hang.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The look-up is still waiting on `going` here. Had it been called on the runtime thread, that
    // thread would be stuck and could not run this work.
    EXPECT_TRUE(qb::testing::runs_within(runtime_.executor()));
    go.set_value();
    auto resolved = runtime_.block_on(resolving.join());
    // Two layers can fail: the join itself, and the resolution whose result it carries.
    ASSERT_TRUE(resolved && *resolved) << (resolved ? resolved->error() : "join failed");
    EXPECT_EQ((*resolved)->program, "cursor-agent");
  }
}

TEST(AgentLaunchEnv, PathAndCodexPathFromTheExecutable) {
  const process::env::EnvMap child{{"PATH", "/usr/bin:/bin"}, {"HOME", "/h"}};
  EXPECT_EQ(agent_path_value("/opt/codex/bin/codex", child), "/opt/codex/bin:/usr/bin:/bin");
  // With no search path to append, the folder stands alone, without a trailing colon that would
  // add an empty folder.
  EXPECT_EQ(agent_path_value("/opt/codex/bin/codex", {}), "/opt/codex/bin");
  // Only PATH is the search path on Linux.
  EXPECT_EQ(agent_path_value("/opt/codex/bin/codex", {{"path", "/usr/bin"}}), "/opt/codex/bin");
  EXPECT_FALSE(agent_path_value(std::nullopt, child));
  // A bare name has no folder to put in front.
  EXPECT_FALSE(agent_path_value("codex", child));
  // A colon separates folders, so "/opt/a:b" would be read as "/opt/a" and "b"; no value is given
  // instead.
  EXPECT_FALSE(agent_path_value("/opt/a:b/codex", child));

  const auto pair = codex_path_env("codex", "/opt/codex", child, {});
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (std::pair<std::string, std::string>{"CODEX_PATH", "/opt/codex"}));
  EXPECT_FALSE(codex_path_env("codex", std::nullopt, child, {}));
  // The agent id is compared with its case, unlike the variable name in the last two checks.
  EXPECT_FALSE(codex_path_env("Codex", "/opt/codex", child, {}));
  EXPECT_FALSE(codex_path_env("gemini", "/opt/gemini", child, {}));
  EXPECT_FALSE(codex_path_env("codex", "/opt/codex", {{"Codex_Path", "/x"}}, {}));
  EXPECT_FALSE(codex_path_env("codex", "/opt/codex", child, {{"codex_path", "/y"}}));
}

TEST(AgentLaunchEnv, BuiltInDirectoriesReplaceOnlyForBuiltInAgents) {
  const AgentDef built_in = def("qb-agent", "Q", "node", {}, {}, {}, true);
  const AgentDef other = def("gemini", "G", "gemini");
  // The stale entries stand on both sides of A, which shows that removal works at either end and
  // keeps the unrelated entry.
  EnvList env{{"QUILLBAY_DATA_DIR", "/old"}, {"A", "1"}, {"QUILLBAY_AGENT_DIR", "/old/a"}};

  EnvList untouched = env;
  builtin_agent_dirs_env(untouched, &other, "/data");
  EXPECT_EQ(untouched, env);
  // A null definition, which is what the catalog look-up gives for an unknown id, counts as not
  // built in.
  builtin_agent_dirs_env(untouched, nullptr, "/data");
  EXPECT_EQ(untouched, env);

  builtin_agent_dirs_env(env, &built_in, "/data");
  EXPECT_EQ(env, (EnvList{{"A", "1"},
                          {"QUILLBAY_AGENT_DIR", "/data/agents/qb-agent"},
                          {"QUILLBAY_DATA_DIR", "/data"}}));
}

TEST(AgentLaunchEnv, ProfileEntryAndExplicitChoice) {
  struct Case {
    std::optional<std::string_view> profile;
    std::string expected;
  };
  // A missing, empty or "none" selection becomes "direct"; a real profile id is trimmed but keeps
  // its case, so " Work " gives "Work".
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "direct"}, {"  none ", "direct"}, {"", "direct"}, {" Work ", "Work"}}) {
    EnvList env{{"QUILLBAY_PROFILE_ID", "stale"}, {"B", "2"}};
    push_profile_env(env, c.profile);
    // The second push must replace the first one's entry, leaving a single QUILLBAY_PROFILE_ID.
    push_profile_env(env, c.profile);
    EXPECT_EQ(env, (EnvList{{"B", "2"}, {"QUILLBAY_PROFILE_ID", c.expected}}));
  }

  for (std::string_view direct : {" Direct ", "DEFAULT", "off", "none"})
    EXPECT_FALSE(is_explicit_choice(direct)) << direct;
  // Empty and blank selections count as explicit here, although push_profile_env turns an empty
  // one into "direct". The match is on the whole word, so "directly" is a real choice.
  for (std::string_view real : {"", "  ", "work", "directly"})
    EXPECT_TRUE(is_explicit_choice(real)) << real;
}

// The search answers as "which" does, without starting it: the table is checked against the
// real program too where the machine has it.
TEST(AgentProgramSearch, FindsWhatWhichFinds) {
  namespace fs = std::filesystem;
  const qb::testing::TempDir tmp("which");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "dir");
  std::ofstream(dir / "tool") << "#!/bin/sh\n";
  std::ofstream(dir / "plain") << "text\n";
  fs::permissions(dir / "tool", fs::perms::owner_all | fs::perms::group_read);
  // Nobody gets an execute bit, so the "plain" rows hold even when the tests run as root.
  fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(dir / "tool", dir / "link");
  const std::string d = dir.string();

  struct Case {
    std::string program;
    std::string path;
    bool found;
  };
  // The empty folders in `d + ":"` and `d + "::/nonexistent"` stand for the current one, so the
  // "missing" row relies on no such program being in the directory the test runs from.
  const Case cases[] = {
      {"tool", d, true},
      {"link", d, true},
      {"plain", d, false},  // not executable
      {"dir", d, false},    // not a regular file
      {"tool", "/nonexistent:" + d, true},
      {"tool", d + ":", true},
      {"tool", "", false},  // an empty search path names no folder
      {"missing", d + "::/nonexistent", false},
      {"", d, false},
      {d + "/tool", "", true},  // a name with a slash is not searched for
      {d + "/plain", d, false},
      {d + "/dir", d, false},
  };
  // Without the real program only the comparison with it is skipped; the table is still checked.
  const bool have_which = fs::exists("/usr/bin/which");
  for (const Case& c : cases) {
    EXPECT_EQ(found_on_path(c.program, c.path), c.found) << c.program << " on " << c.path;
    if (!have_which) continue;
    // The program is given by its full path and PATH is the row's value, so the row decides only
    // where `which` searches, not whether it starts.
    process::env::ChildSpec which{"/usr/bin/which", {c.program}, {{"PATH", c.path}}, {}};
    auto out = process::env::run_child_blocking(std::move(which), std::chrono::seconds(30));
    ASSERT_TRUE(out && !out->timed_out);
    EXPECT_EQ(out->exit_code == 0, c.found) << "which " << c.program << " on " << c.path;
  }
}

}  // namespace
}  // namespace qb::agents::runtime
