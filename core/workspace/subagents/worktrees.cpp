/*
 * Gives each subagent of a turn its own git branch and worktree, running git as a child process
 * for every repository step. prepare_worktrees drives the work: it validates all input first, then
 * secures a clean repository with a commit, then adds the worktrees one after another. Whatever it
 * creates is noted in a Made record, which undo uses to take everything back when a later step
 * fails. The text helpers decide which names and prefixes are accepted and how they turn into
 * branch and folder names. remove_worktrees serves both that rollback and outside callers.
 */
#include "core/workspace/subagents/worktrees.h"

#include <system_error>

#include "core/config/paths.h"
#include "core/process/env/child_run.h"
#include "core/resources/agents.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "core/workspace/manager/manager.h"

namespace qb::workspace::subagents {

namespace stdfs = std::filesystem;
using Result = std::expected<std::string, WorktreeError>;

namespace {

std::string display(const stdfs::path& path) {
  return text::path_display(path);
}

// An argument list; braced lists are kept out of the coroutines below.
template <class... A>
std::vector<std::string> argv(A&&... args) {
  // Each argument becomes an owned string, so the list stays valid after the temporaries passed in
  // are gone.
  std::vector<std::string> out;
  (out.emplace_back(std::forward<A>(args)), ...);
  return out;
}

// With no cause set, chained() gives the text alone.
WorktreeError plain(std::string text) {
  return WorktreeError{std::move(text), std::nullopt};
}

// For messages only: nothing is quoted, so an argument holding a space reads like two.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// Runs git with `args`, after "-C <dir>" when a directory is given.
boost::asio::awaitable<std::expected<process::env::ChildOutput, std::error_code>> run_git(
    std::optional<stdfs::path> dir, std::vector<std::string> args) {
  process::env::ChildSpec spec;
  spec.program = "git";
  // git takes -C only ahead of the subcommand, so the pair goes in before `args`.
  if (dir) spec.args = argv("-C", dir->string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = process::env::child_path();
  // An error here means the run itself failed; a git that ran and exited non-zero still arrives as
  // a value, so callers must also ask succeeded().
  auto running = process::env::run_child(std::move(spec), kGitTimeout);
  co_return co_await std::move(running);
}

bool succeeded(const process::env::ChildOutput& out) {
  return out.exit_code == 0;
}

// What a failed run had to say: its standard error, trimmed, or that it ran out of time.
std::string failure_text(const process::env::ChildOutput& out) {
  // Tested first, because a run that was cut short may have left no standard error or only part of
  // it.
  if (out.timed_out) return "timed out after " + std::to_string(kGitTimeout.count()) + " s";
  // The result is copied into a string within this one statement, while the converted text it is
  // trimmed from still exists.
  return std::string(text::trim_unicode_whitespace(text::to_utf8_lossy(out.err)));
}

WorktreeError start_failure(std::string context, const std::error_code& ec) {
  return WorktreeError{std::move(context), ec.message()};
}

// Runs one git command whose own failure texts differ from git_in's.
boost::asio::awaitable<std::expected<void, WorktreeError>> run_step(const stdfs::path& dir,
                                                                    std::vector<std::string> args,
                                                                    std::string start_context,
                                                                    std::string failed_prefix) {
  auto running = run_git(dir, args);
  auto ran = co_await std::move(running);
  // A git that could not run keeps the system's message as the cause; one that ran and failed has
  // its own output in the text instead.
  if (!ran) co_return std::unexpected(start_failure(std::move(start_context), ran.error()));
  if (!succeeded(*ran)) co_return std::unexpected(plain(failed_prefix + ": " + failure_text(*ran)));
  co_return std::expected<void, WorktreeError>{};
}

// The C0 range, DEL and the C1 range: U+0085 counts as control, while the plain space U+0020 does
// not.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Decodes one character at a time and stops at the first match; empty text gives false. It
// advances by the decoded length, so a multi-byte character is tested once, as a whole.
template <class F>
bool any_scalar(std::string_view text, F&& pred) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto scalar = text::scalar_at(text, pos);
    if (pred(scalar.value)) return true;
    pos += scalar.length;
  }
  return false;
}

// Counts characters, not bytes: for two characters of two bytes each, pos goes 0, 2, 4 and the
// result is 2.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += text::scalar_at(text, pos).length;
  return n;
}

// Only the last path component is used, so "/src/My Repo" gives "my-repo". A root path has no file
// name and takes the fallback, as does a name that is not UTF-8. Workspaces with equal folder
// names share a segment; the turn id below it separates them.
std::string workspace_segment(const stdfs::path& top_level) {
  const stdfs::path name = top_level.filename();
  const std::string& bytes = name.native();
  if (bytes.empty() || !text::is_valid_utf8(bytes)) return "workspace";
  return slugify_name(bytes);
}

}  // namespace

std::string slugify_name(std::string_view name) {
  std::string slug;
  bool last_kept = false;
  // A zero stands for a dropped character. It writes "-" only after a kept character or at the
  // very start, so a run of them collapses into one: "--a--b--" builds "-a-b-", and the trimming
  // at the end leaves "a-b".
  auto put = [&](char c) {
    if (c != 0) {
      slug.push_back(c);
      last_kept = true;
    } else if (last_kept || slug.empty()) {
      slug.push_back('-');
      last_kept = false;
    }
  };
  for (std::size_t pos = 0; pos < name.size();) {
    const auto [c, len] = text::scalar_at(name, pos);
    pos += len;
    // Only characters whose lower-case form holds ASCII letters or digits can leave anything.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      put(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      put(static_cast<char>(c - 'A' + 'a'));
    } else if (c == U'\u212A') {  // KELVIN SIGN
      put('k');
    } else if (c == U'\u0130') {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" and a combining dot
      put('i');
      put(0);
    } else {
      put(0);
    }
  }
  const auto first = slug.find_first_not_of('-');
  // Nothing but a hyphen, or nothing at all, was written, so a fixed word keeps the result from
  // being empty.
  if (first == std::string::npos) return "agent";
  const auto last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

// Nothing is padded: an id with fewer than eight hexadecimal digits gives a shorter string, and
// one with none gives an empty string.
std::string short_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (out.size() == 8) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out += c;
  }
  return out;
}

std::expected<std::string, WorktreeError> check_branch_prefix(std::optional<std::string_view> raw) {
  // Only an absent prefix takes the default; one given as "" stays empty and is refused below.
  // White space goes before the slashes, so " /team/agents/ " becomes "team/agents", whereas white
  // space uncovered by removing a slash stays and is refused.
  std::string_view prefix = text::trim_unicode_whitespace(raw.value_or(kDefaultBranchPrefix));
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // git itself refuses "..", spaces, ":" and backslashes in branch names; catching them here stops
  // the call before anything has been created.
  const bool bad =
      prefix.empty() || prefix.find("..") != std::string_view::npos ||
      any_scalar(prefix, [](char32_t c) {
        return is_control(c) || text::is_unicode_whitespace(c) || c == ':' || c == '\\';
      });
  if (bad)
    return std::unexpected(
        WorktreeError{"Invalid branch_prefix `" + std::string(prefix) + "`.", {}});
  return std::string(prefix);
}

std::expected<std::string, WorktreeError> check_subagent_name(std::string_view raw) {
  const std::string name(text::trim_unicode_whitespace(raw));
  // The limit applies to the trimmed name and counts characters, so " a " has length 1 and is
  // refused.
  const std::size_t count = scalar_count(name);
  if (count < 2 || count > 64)
    return std::unexpected(WorktreeError{"Subagent name must be 2-64 characters.", {}});
  if (any_scalar(name, [](char32_t c) { return is_control(c) || c == '/' || c == '\\'; }))
    return std::unexpected(
        WorktreeError{"Subagent name `" + name + "` contains unsupported characters.", {}});
  // Letters outside ASCII satisfy this too, even when slugify_name later keeps none of them and
  // falls back to "agent".
  if (!any_scalar(name, text::is_unicode_alphanumeric))
    return std::unexpected(WorktreeError{
        "Subagent name `" + name + "` must contain at least one letter or number.", {}});
  return name;
}

// `dir` is held by reference across the suspension, so the caller must keep the path alive until
// the result has been awaited.
boost::asio::awaitable<Result> git_in(const stdfs::path& dir, std::vector<std::string> args) {
  // `args` is copied rather than moved because both failure texts below still need it.
  auto running = run_git(dir, args);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(start_failure("run git " + joined(args), ran.error()));
  if (!succeeded(*ran))
    co_return std::unexpected(plain("git " + joined(args) + " failed: " + failure_text(*ran)));
  co_return std::string(text::trim_unicode_whitespace(text::to_utf8_lossy(ran->out)));
}

namespace {

// What one set-up made so far, so that a failure can take it back.
struct Made {
  std::optional<stdfs::path> repository;    // a repository made in a folder that had none
  std::optional<stdfs::path> first_commit;  // the top level whose first commit the call made
  std::optional<stdfs::path> base;          // the turn's worktree folder
  std::vector<ThreadAgent> agents;          // worktrees and branches made
};

// Takes back what `made` records, newest first; every failure is ignored.
boost::asio::awaitable<void> undo(const stdfs::path& top_level, Made made) {
  // This comes first because git needs the repository's .git folder to remove worktrees and
  // branches, and that folder may be deleted below.
  auto removing = remove_worktrees(top_level, made.agents);
  co_await std::move(removing);
  std::error_code ec;
  // Clears what git left behind, such as the partial folder of a failed add. Only the turn's own
  // folder goes; its parents stay.
  if (made.base) stdfs::remove_all(*made.base, ec);
  if (made.repository) {
    // Only .git was added to the folder, so the folder itself stays. A first commit made in the
    // same call disappears with it, which is why the other branch is an alternative and not a
    // further step.
    stdfs::remove_all(*made.repository / ".git", ec);
  } else if (made.first_commit) {
    // Deletes the branch ref that HEAD points to, which puts an existing repository back to having
    // no commits.
    auto unborn = run_git(*made.first_commit, argv("update-ref", "-d", "HEAD"));
    co_await std::move(unborn);
  }
}

// Whether a folder that is no repository holds nothing that would be untracked in one.
bool folder_is_empty(const stdfs::path& dir) {
  std::error_code ec;
  // A folder that cannot be opened also yields the end iterator; without the test of `ec` it would
  // pass for empty.
  return stdfs::directory_iterator(dir, ec) == stdfs::directory_iterator() && !ec;
}

// Used for both refusals: a non-empty folder outside any repository, and a repository whose status
// lists something.
constexpr std::string_view kUncleanText =
    "Workspace has uncommitted or untracked changes. Commit, stash, or clean the workspace "
    "before initializing subagents.";

}  // namespace

boost::asio::awaitable<
    std::expected<std::pair<MultiAgentTurn, std::vector<ThreadAgent>>, WorktreeError>>
prepare_worktrees(const stdfs::path& cwd, const InitializeSubagentsArgs& args,
                  MultiAgentTurnMode mode) {
  // Undoes nothing, so it fits only where `made` records nothing yet or undo has already run.
  auto fail = [](WorktreeError e) { return std::unexpected(std::move(e)); };

  auto checking = run_git(std::nullopt, argv("--version"));
  auto version = co_await std::move(checking);
  if (!version || !succeeded(*version))
    co_return fail(
        plain("Git is required to initialize subagents, but `git` was not found on PATH."));

  // Every entry is checked before anything is made.
  auto prefix = check_branch_prefix(args.branch_prefix);
  if (!prefix) co_return fail(std::move(prefix.error()));
  std::vector<std::pair<std::string, std::string>> entries;  // trimmed name, canonical kind
  for (const auto& spec : args.agents) {
    auto name = check_subagent_name(spec.name);
    if (!name) co_return fail(std::move(name.error()));
    auto kind = resources::canonical_agent_id(spec.agent_kind);
    if (!kind) co_return fail(plain(std::move(kind.error())));
    entries.emplace_back(std::move(*name), std::move(*kind));
  }

  // The tree must be clean before a repository or a first commit is made for it.
  Made made;
  // Asks for the root, so a `cwd` deep inside a repository still selects the whole of it. Any
  // failure is read as "no repository here".
  auto finding = git_in(cwd, argv("rev-parse", "--show-toplevel"));
  auto top = co_await std::move(finding);
  if (!top) {
    // Without a repository there is no status to ask for, so the folder has to be empty instead.
    if (!folder_is_empty(cwd)) co_return fail(plain(std::string(kUncleanText)));
    auto initialising = run_step(cwd, argv("init"), "git init " + display(cwd),
                                 "git init failed in " + display(cwd));
    auto init = co_await std::move(initialising);
    if (!init) co_return fail(std::move(init.error()));
    made.repository = cwd;
    auto again = git_in(cwd, argv("rev-parse", "--show-toplevel"));
    top = co_await std::move(again);
    if (!top) {
      // Called directly because `abandon` needs top_level, which is not known yet.
      auto undoing = undo(cwd, std::move(made));
      co_await std::move(undoing);
      co_return fail(std::move(top.error()));
    }
  }
  const stdfs::path top_level = manager::normalize_cwd(stdfs::path(*top));
  // Moves `made` away, so it may run only once, and each use is followed by co_return. The
  // coroutine reads its captures through this lambda object, which therefore has to stay alive
  // until the await is over.
  auto abandon = [&](WorktreeError error)
      -> boost::asio::awaitable<
          std::expected<std::pair<MultiAgentTurn, std::vector<ThreadAgent>>, WorktreeError>> {
    auto undoing = undo(top_level, std::move(made));
    co_await std::move(undoing);
    co_return std::unexpected(std::move(error));
  };

  // Empty output means a clean tree; ignored files are not listed. Naming the untracked mode
  // overrides a user setting that would hide such files.
  auto looking = git_in(top_level, argv("status", "--porcelain=v1", "--untracked-files=all"));
  auto status = co_await std::move(looking);
  if (!status) {
    auto abandoning = abandon(std::move(status.error()));
    co_return co_await std::move(abandoning);
  }
  if (!status->empty()) {
    auto abandoning = abandon(plain(std::string(kUncleanText)));
    co_return co_await std::move(abandoning);
  }

  // Fails in a repository without commits, where a worktree would have nothing to start from.
  // Otherwise it yields one fixed commit id, so all the worktrees start from the same commit even
  // if HEAD moves meanwhile.
  auto resolving = git_in(top_level, argv("rev-parse", "--verify", "HEAD"));
  auto head = co_await std::move(resolving);
  if (!head) {
    // The -c options supply an identity for this command alone, so it works without a configured
    // user and leaves the configuration unchanged. The tree is clean, hence --allow-empty.
    auto committing =
        run_step(top_level,
                 argv("-c", "user.name=" + std::string(kCommitterName), "-c",
                      "user.email=" + std::string(kCommitterEmail), "commit", "--allow-empty", "-m",
                      "Initialize workspace for Quillbay subagents"),
                 "create initial git commit in " + display(top_level),
                 "git initial commit failed in " + display(top_level));
    auto commit = co_await std::move(committing);
    if (!commit) {
      auto abandoning = abandon(std::move(commit.error()));
      co_return co_await std::move(abandoning);
    }
    made.first_commit = top_level;
    auto again = git_in(top_level, argv("rev-parse", "--verify", "HEAD"));
    head = co_await std::move(again);
    if (!head) {
      auto abandoning = abandon(std::move(head.error()));
      co_return co_await std::move(abandoning);
    }
  }

  const std::string turn_id = threads::new_turn_id();
  const stdfs::path base =
      config::data_dir() / "worktrees" / workspace_segment(top_level) / turn_id;
  std::error_code ec;
  stdfs::create_directories(base, ec);
  if (ec) {
    auto abandoning = abandon(start_failure("create worktree base " + display(base), ec));
    co_return co_await std::move(abandoning);
  }
  made.base = base;

  std::vector<ThreadAgentId> ids;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // `entries` was filled in the order of args.agents, so one index fits both.
    const auto& spec = args.agents[i];
    const auto& [name, kind] = entries[i];
    auto id = ThreadAgentId::create();
    // The id part keeps agents of the same name apart. "John Planner" with an id starting 7d9e1c2b
    // gives "john-planner-7d9e1c2b", used both as the folder name and as the last part of the
    // branch.
    const std::string slug = slugify_name(name) + "-" + short_id(id.as_str());
    const std::string branch = *prefix + "/" + short_id(turn_id) + "/" + slug;
    const stdfs::path worktree = base / slug;
    std::optional<std::string> task;
    // A blank task is stored as no task.
    if (!text::is_blank(spec.task)) task = spec.task;
    auto agent = ThreadAgent::create(id, turn_id, name, kind, spec.profile_id, branch,
                                     worktree.string(), std::move(task));
    auto adding =
        run_step(top_level, argv("worktree", "add", "-b", branch, worktree.string(), *head),
                 "create git worktree " + display(worktree),
                 "git worktree add failed for " + display(worktree));
    auto added = co_await std::move(adding);
    // A failed add may still have made the branch or the folder: taken back with the rest.
    made.agents.push_back(agent);
    if (!added) {
      auto abandoning = abandon(std::move(added.error()));
      co_return co_await std::move(abandoning);
    }
    ids.push_back(std::move(id));
  }
  // No step after this can fail into undo; the worktrees now belong to the caller.
  auto agents = std::move(made.agents);
  co_return std::pair{MultiAgentTurn::create(turn_id, mode, std::move(ids)), std::move(agents)};
}

boost::asio::awaitable<void> remove_worktrees(const stdfs::path& dir,
                                              const std::vector<ThreadAgent>& agents) {
  for (auto it = agents.rbegin(); it != agents.rend(); ++it) {
    // --force removes a worktree even with modified or untracked files, so unsaved work in it is
    // lost.
    auto removing = run_git(dir, argv("worktree", "remove", "--force", it->worktree));
    co_await std::move(removing);
    // Must follow the removal, since git will not delete a branch that a worktree has checked out.
    // -D also drops commits that were never merged.
    auto deleting = run_git(dir, argv("branch", "-D", it->branch));
    co_await std::move(deleting);
  }
}

}  // namespace qb::workspace::subagents
