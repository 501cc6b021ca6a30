#pragma once
// Git worktrees of the subagents of a multi-agent turn: one branch and one worktree per subagent,
// made from the host repository's current commit, so that parallel subagents never touch the
// host's checkout or one another. git runs as a child with the program's child environment; every
// run is bounded in time.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/workspace/threads/multi_agent_turn.h"
#include "core/workspace/threads/thread_agent.h"

namespace qb::workspace::subagents {

using threads::MultiAgentTurn;
using threads::MultiAgentTurnMode;
using threads::ThreadAgent;

// One subagent asked for by the initialize call.
struct InitializeSubagentSpec {
  std::string name;
  std::string agent_kind;
  std::optional<std::string> profile_id;
  std::optional<std::string> task;
};

// The arguments of the initialize call.
struct InitializeSubagentsArgs {
  std::string thread_id;
  std::string cwd;
  std::string mode;
  std::vector<InitializeSubagentSpec> agents;
  std::optional<std::string> branch_prefix;
};

// A message with an optional cause below it.
struct WorktreeError {
  std::string text;
  std::optional<std::string> cause;

  const std::string& message() const { return text; }
  std::string chained() const { return cause ? text + ": " + *cause : text; }
};
static_assert(errors::Error<WorktreeError>);

inline constexpr std::string_view kDefaultBranchPrefix = "qb/subagents";
// The longest any one git command may run before its process group is killed.
inline constexpr std::chrono::seconds kGitTimeout{120};
// The committer of the first commit of a repository made for subagents.
inline constexpr std::string_view kCommitterName = "Quillbay";
inline constexpr std::string_view kCommitterEmail = "subagents@quillbay.invalid";

// The lower-cased ASCII letters and digits of `name`, every other run of characters as one "-",
// no "-" at either end; "agent" when nothing is left.
std::string slugify_name(std::string_view name);

// The first eight ASCII hexadecimal digits of `id`, in order, case kept.
std::string short_id(std::string_view id);

// The branch prefix trimmed of white space and then of "/" at both ends, or
// "Invalid branch_prefix `<prefix>`.".
std::expected<std::string, WorktreeError> check_branch_prefix(std::optional<std::string_view> raw);

// The trimmed name, or why it cannot name a subagent.
std::expected<std::string, WorktreeError> check_subagent_name(std::string_view raw);

// Runs "git -C <dir> <args...>"; the trimmed standard output, or "git <args> failed: <stderr>"
// (or the start failure under "run git <args>").
boost::asio::awaitable<std::expected<std::string, WorktreeError>> git_in(
    const std::filesystem::path& dir, std::vector<std::string> args);

// Checks git and a clean repository at (or above) `cwd`, making a repository and an empty first
// commit when there is none, then makes one branch and worktree per requested subagent below
// the data folder. Yields the new turn and its agents in request order.
boost::asio::awaitable<
    std::expected<std::pair<MultiAgentTurn, std::vector<ThreadAgent>>, WorktreeError>>
prepare_worktrees(const std::filesystem::path& cwd, const InitializeSubagentsArgs& args,
                  MultiAgentTurnMode mode);

// Removes the worktrees and branches of `agents`, last first; every failure is ignored.
boost::asio::awaitable<void> remove_worktrees(const std::filesystem::path& dir,
                                              const std::vector<ThreadAgent>& agents);

}  // namespace qb::workspace::subagents
