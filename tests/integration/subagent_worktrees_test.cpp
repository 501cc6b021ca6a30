// Subagent worktrees against real git in temporary repositories.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/config/paths.h"
#include "core/process/env/child_run.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "core/workspace/subagents/worktrees.h"

namespace qb::workspace::subagents {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Drives prepare_worktrees and remove_worktrees against real git repositories made in a temporary
// directory, and checks the outcome both in the returned records and on disk. The fixture's own
// git calls look at branches and worktrees directly, so the checks don't rest on the code under
// test. The data directory is redirected below the same temporary directory, which is where the
// worktree folders are expected. The tests go from a full create and remove, over a folder that
// first needs a repository, to refusals and to a checkout that fails partway and must be rolled
// back.
class SubagentWorktrees : public ::testing::Test {
 protected:
  // git run directly, with an identity of its own; fails the test on a non-zero exit.
  std::string git(const stdfs::path& dir, std::vector<std::string> args) {
    process::env::ChildSpec spec{
        "git",
        {"-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@example.invalid"},
        process::env::child_path(),
        std::nullopt};
    // The subcommand goes last because git takes -C and -c only in front of it.
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto out = process::env::run_child_blocking(std::move(spec), 60s);
    // EXPECT is used because the ASSERT macros need a void function; after a failure the helper
    // goes on and returns what output there is, or an empty string.
    EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error().message());
    return out ? out->out : std::string();
  }
  stdfs::path repo(const std::string& name) {
    auto dir = tmp_.dir(name);
    git(dir, {"init", "-q"});
    // The committed file gives HEAD a commit for new branches to start from, and its presence in a
    // worktree later proves a real checkout. Committing it also leaves the tree clean, which
    // prepare_worktrees insists on.
    tmp_.file(name + "/README.md", "hello\n");
    git(dir, {"add", "README.md"});
    git(dir, {"commit", "-q", "-m", "first"});
    return dir;
  }
  bool branch_exists(const stdfs::path& dir, const std::string& branch) {
    // git exits with zero and prints nothing when no branch matches, so a missing branch shows as
    // empty output and doesn't trip the exit check in git().
    return !git(dir, {"branch", "--list", branch}).empty();
  }
  static InitializeSubagentSpec spec(std::string name, std::string kind = "codex") {
    return {std::move(name), std::move(kind), std::nullopt, std::nullopt};
  }
  auto prepare(const stdfs::path& cwd, std::vector<InitializeSubagentSpec> agents,
               std::optional<std::string> prefix = std::nullopt) {
    InitializeSubagentsArgs args{"wt_1", cwd.string(), "parallel", std::move(agents),
                                 std::move(prefix)};
    return runtime_.block_on(prepare_worktrees(cwd, args, MultiAgentTurnMode::Parallel));
  }
  void remove(const stdfs::path& dir, const std::vector<ThreadAgent>& agents) {
    runtime_.block_on(remove_worktrees(dir, agents));
  }

  rt::Runtime runtime_;
  testing::TempDir tmp_{"worktrees"};
  // Declared after tmp_ because its value is built from tmp_, and therefore also destroyed before
  // it.
  testing::ScopedEnv data_{"QUILLBAY_DATA_DIR", (tmp_ / "data").string()};
};

TEST_F(SubagentWorktrees, SubfolderOfARepositoryWorksFromItsTopLevel) {
  const auto top = repo("Shop App");
  tmp_.dir("Shop App/src/deep");
  // The two names differ only in outer spaces, so both end up as "John Planner" and only the agent
  // ids can keep their branches and folders apart.
  auto made = prepare(top / "src" / "deep",
                      {{" John Planner ", "codex", std::string(" p1 "), std::string("  ")},
                       {"John Planner", "codex", std::nullopt, std::string("do it")}});
  ASSERT_TRUE(made.has_value()) << made.error().chained();
  const auto& [turn, agents] = *made;
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(turn.agents, (std::vector{agents[0].id, agents[1].id}));
  EXPECT_EQ(turn.mode, MultiAgentTurnMode::Parallel);
  // The folder is named after the repository's top level and not the subfolder passed in: "Shop
  // App" becomes "shop-app", then one folder per turn.
  const stdfs::path base = config::data_dir() / "worktrees" / "shop-app" / turn.id;
  for (const auto& agent : agents) {
    // The short id at the end keeps two agents of the same name from claiming one branch or
    // folder.
    const std::string slug = "john-planner-" + short_id(agent.id.as_str());
    EXPECT_EQ(agent.turn_id, turn.id);
    EXPECT_EQ(agent.name, "John Planner");
    EXPECT_EQ(agent.agent_id, "codex");
    EXPECT_EQ(agent.branch, "qb/subagents/" + short_id(turn.id) + "/" + slug);
    EXPECT_EQ(agent.worktree, (base / slug).string());
    EXPECT_TRUE(stdfs::exists(base / slug / "README.md"));
    EXPECT_TRUE(branch_exists(top, agent.branch));
  }
  // Same names, different branches; a blank task is none, the profile is kept as given.
  EXPECT_NE(agents[0].branch, agents[1].branch);
  EXPECT_EQ(agents[0].profile_id, " p1 ");
  EXPECT_EQ(agents[0].task, std::nullopt);
  EXPECT_EQ(agents[1].task, "do it");

  remove(top, agents);
  for (const auto& agent : agents) {
    EXPECT_FALSE(stdfs::exists(agent.worktree));
    EXPECT_FALSE(branch_exists(top, agent.branch));
  }
  // Removal takes away each agent's worktree and branch but leaves the turn's folder in place.
  EXPECT_TRUE(stdfs::exists(base));
}

TEST_F(SubagentWorktrees, AFolderWithoutRepositoryGetsOneWithAnEmptyFirstCommit) {
  const auto empty = tmp_.dir("fresh");
  auto made = prepare(empty, {spec("Maya_Reviewer 2")}, std::string(" /team/agents/ "));
  ASSERT_TRUE(made.has_value()) << made.error().chained();
  const auto& agent = made->second.at(0);
  // Outer spaces and slashes are stripped from the prefix, so " /team/agents/ " yields branches
  // below "team/agents/".
  EXPECT_TRUE(agent.branch.starts_with("team/agents/")) << agent.branch;
  EXPECT_EQ(git(empty, {"log", "--format=%s|%an", "HEAD"}),
            "Initialize workspace for Quillbay subagents|Quillbay\n");
  // Equal hashes show that the agent's branch starts at the commit just made for the folder.
  EXPECT_EQ(git(empty, {"rev-parse", agent.branch}), git(empty, {"rev-parse", "HEAD"}));

  // Files in a folder that is no repository fail the clean-tree check before a repository or a
  // commit is made for it.
  const auto untidy = tmp_.dir("untidy");
  tmp_.file("untidy/notes.txt", "x");
  auto refused = prepare(untidy, {spec("helper")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chained(),
            "Workspace has uncommitted or untracked changes. Commit, stash, or clean the "
            "workspace before initializing subagents.");
  EXPECT_FALSE(stdfs::exists(untidy / ".git"));
}

TEST_F(SubagentWorktrees, EveryEntryIsCheckedBeforeAnythingIsMade) {
  const auto top = repo("app");
  // In the first two cases a valid entry precedes the faulty one, so code that created worktrees
  // while still checking would leave a branch for "one" behind.
  struct Case {
    std::vector<InitializeSubagentSpec> agents;
    std::optional<std::string> prefix;
    std::string error;
  };
  const Case cases[] = {
      {{spec("one"), spec("two", "no-such-agent")}, {}, "Unknown agent 'no-such-agent'"},
      {{spec("one"), spec("x")}, {}, "Subagent name must be 2-64 characters."},
      {{spec("one")}, std::string("a..b"), "Invalid branch_prefix `a..b`."},
  };
  auto branches = [&] {
    const std::string list = git(top, {"branch", "--list", "qb/subagents/*"});
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n'));
  };
  for (const Case& c : cases) {
    const std::size_t before = branches();
    auto refused = prepare(top, c.agents, c.prefix);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().chained(), c.error);
    EXPECT_EQ(branches(), before) << c.error;
  }
  EXPECT_FALSE(stdfs::exists(config::data_dir() / "worktrees")) << "no worktree folder";
  // A folder without a repository stays one when a check refuses.
  const auto fresh = tmp_.dir("fresh");
  // "x" has one character and the minimum is two, so the name check refuses the call before a
  // repository is made.
  ASSERT_FALSE(prepare(fresh, {spec("x")}).has_value());
  EXPECT_FALSE(stdfs::exists(fresh / ".git"));
}

TEST_F(SubagentWorktrees, ABranchNameGitRefusesFailsTheWorktreeAdd) {
  const auto top = repo("app");
  // Unlike "a..b", this prefix passes the call's own check; git refuses it, since "~" is not
  // allowed in a ref name. The error is therefore that of the worktree add, with git's own "fatal:
  // " text kept in it.
  auto refused = prepare(top, {spec("one")}, std::string("bad~name"));
  ASSERT_FALSE(refused.has_value());
  const std::string text = refused.error().chained();
  EXPECT_TRUE(text.starts_with("git worktree add failed for " +
                               (config::data_dir() / "worktrees" / "app").string()))
      << text;
  EXPECT_NE(text.find("fatal: "), std::string::npos) << text;
}

TEST_F(SubagentWorktrees, AFailedWorktreeAddRemovesEverythingTheCallMade) {
  const auto top = repo("app");
  // The third checkout fails; git reports it as a failed worktree add.
  const std::string count = (tmp_ / "checkouts").string();
  // Git runs this hook after each checkout. The count lives in a file because every run is a new
  // shell: runs 1 and 2 satisfy the "less than 3" test and succeed, run 3 prints its message and
  // exits with 3. The file lies outside the repository, so it can't make the tree untidy.
  tmp_.script("app/.git/hooks/post-checkout",
              "n=$(cat '" + count + "' 2>/dev/null || echo 0)\nn=$((n + 1))\necho $n > '" + count +
                  "'\n[ $n -lt 3 ] || { echo third refused >&2; exit 3; }\n");
  auto refused = prepare(top, {spec("one"), spec("two"), spec("three")});
  ASSERT_FALSE(refused.has_value());
  const std::string text = refused.error().chained();
  EXPECT_TRUE(text.starts_with("git worktree add failed for ")) << text;
  EXPECT_TRUE(text.ends_with("third refused")) << text;
  EXPECT_NE(text.find("three-"), std::string::npos) << text;
  // Every branch and worktree of the call is gone, the failing entry's too.
  EXPECT_EQ(git(top, {"branch", "--list", "qb/subagents/*"}), "");
  const std::string listed = git(top, {"worktree", "list"});
  // git lists one worktree per line, the main one included, so a single line means no added
  // worktree is still registered.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;
  // The rollback also removes the turn's folder, which remove_worktrees would leave.
  EXPECT_TRUE(stdfs::is_empty(config::data_dir() / "worktrees" / "app"));
}

TEST_F(SubagentWorktrees, GitInReportsItsArgumentsAndTrimmedErrors) {
  const auto top = repo("app");
  auto head = runtime_.block_on(git_in(top, {"rev-parse", "--verify", "HEAD"}));
  ASSERT_TRUE(head.has_value());
  // A SHA-1 name has 40 hex digits, so this size also shows that the trailing newline was cut off.
  EXPECT_EQ(head->size(), 40u);
  auto failed = runtime_.block_on(git_in(top, {"rev-parse", "--verify", "nope"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chained(),
            "git rev-parse --verify nope failed: fatal: Needed a single revision");
}

}  // namespace
}  // namespace qb::workspace::subagents
