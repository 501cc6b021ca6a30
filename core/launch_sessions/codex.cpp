/*
 * Finds a workspace's sessions in the thread database, and falls back to scanning session files
 * when the database cannot be used or has no match. In the fallback, the first line of each .jsonl
 * file supplies id and workspace, and an index read once beforehand supplies titles and times.
 * Both routes compare the workspace as exact text and end in make_entry, so callers get the same
 * kind of entry from either. Archived sessions are left out unless asked for.
 */
#include "core/launch_sessions/codex.h"

#include <chrono>
#include <utility>

#include "core/launch_sessions/rules.h"
#include "core/launch_sessions/session_files.h"
#include "core/launch_sessions/sqlite_db.h"
#include "core/text/unicode.h"

namespace qb::launch_sessions::codex {

namespace {

// The id settles ties between equal times, so the order is stable from one call to the next.
constexpr std::string_view kThreads =
    "SELECT id, title, cwd, updated_at, archived FROM threads WHERE archived = 0 AND cwd = ?1 "
    "ORDER BY updated_at_ms DESC, id DESC";
constexpr std::string_view kThreadsWithArchived =
    "SELECT id, title, cwd, updated_at, archived FROM threads WHERE cwd = ?1 "
    "ORDER BY updated_at_ms DESC, id DESC";

// ~/.codex, or an empty path when the home folder is unknown.
std::filesystem::path codex_dir() {
  const auto home = agents_home();
  return home ? *home / ".codex" : std::filesystem::path();
}

std::vector<LaunchSessionEntry> scan_trees(const std::unordered_set<std::string>& workspaces,
                                           bool include_archived) {
  std::vector<LaunchSessionEntry> out;
  // Returns before the index is read when no file could match or there is no folder to scan.
  if (workspaces.empty() || codex_dir().empty()) return out;
  const CodexIndex index = read_session_index();
  scan_session_files(codex_dir() / "sessions", false, index, workspaces, out);
  if (include_archived) {
    scan_session_files(codex_dir() / "archived_sessions", true, index, workspaces, out);
  }
  return out;
}

LaunchSessionEntry make_entry(std::string id, std::string title, std::string cwd,
                              std::uint64_t updated_at, bool archived) {
  return {"codex", std::move(id), std::move(title), std::move(cwd),
          "codex", std::nullopt,  updated_at,       archived};
}

}  // namespace

std::filesystem::path database_path() {
  // The empty path is passed on as it is; appending to it would give a relative path, looked up in
  // the current directory.
  const auto dir = codex_dir();
  return dir.empty() ? dir : dir / "state_5.sqlite";
}
std::filesystem::path session_index_path() {
  const auto dir = codex_dir();
  return dir.empty() ? dir : dir / "session_index.jsonl";
}

// nullopt means the database could not be used, an empty list that it held no usable match.
// Entries are grouped by workspace in the order given, newest first within each group.
std::optional<std::vector<LaunchSessionEntry>> query_threads(
    std::span<const std::filesystem::path> workspaces, bool include_archived) {
  std::vector<LaunchSessionEntry> entries;
  if (workspaces.empty()) return entries;
  if (database_path().empty()) return std::nullopt;
  auto db = sqlite::Database::open_read_only(database_path(), std::chrono::milliseconds(5000));
  if (!db) return std::nullopt;
  const std::string_view sql = include_archived ? kThreadsWithArchived : kThreads;
  for (const auto& workspace : workspaces) {
    const std::string workspace_text = text::path_display(workspace);
    auto stmt = db->prepare_with_text(sql, workspace_text);
    if (!stmt) return std::nullopt;
    bool first = true;
    for (;;) {
      const auto step = stmt->step();
      // An error before a workspace's first row gives up the whole query, rows of earlier
      // workspaces included. An error after a row ends just this workspace and keeps what was
      // read.
      if (step == sqlite::Statement::Step::Error && first) return std::nullopt;
      if (step != sqlite::Statement::Step::Row) break;
      first = false;
      auto id = stmt->text(0);
      auto title = stmt->optional_text(1);
      auto cwd = stmt->text(2);
      auto updated_at = stmt->integer(3);
      auto archived = stmt->integer(4);
      // Skips a row with an unreadable column. The title is doubly optional: the outer level says
      // whether it could be read, the inner one whether it is NULL, and a NULL title gets the
      // fallback below.
      if (!id || !title || !cwd || !updated_at || !archived) continue;
      std::optional<std::string> shown;
      if (*title) shown = session_title(**title);
      if (!shown) shown = fallback_title(workspace_text, *id);
      // A negative time becomes 0; cast directly, -1 would turn into the largest 64-bit value and
      // look like the newest session.
      entries.push_back(make_entry(std::move(*id), std::move(*shown), std::move(*cwd),
                                   *updated_at < 0 ? 0 : static_cast<std::uint64_t>(*updated_at),
                                   *archived != 0));
    }
  }
  return entries;
}

CodexIndex parse_session_index(std::string_view text) {
  CodexIndex index;
  for_each_line(text, [&](std::string_view line) {
    const auto value = parse_json(line);
    if (!value) return;
    const auto id = string_member(*value, "id");
    if (!id) return;
    CodexIndexEntry entry;
    if (const auto name = string_member(*value, "thread_name")) entry.title = session_title(*name);
    if (const auto at = string_member(*value, "updated_at")) entry.updated_at = rfc3339_secs(*at);
    // The last line for an id replaces the earlier one whole, without merging: if the first gives
    // a title and the second only a time, the title is gone.
    index.insert_or_assign(std::string(*id), std::move(entry));
  });
  return index;
}

CodexIndex read_session_index() {
  const auto text = read_text_file(session_index_path());
  // A missing or unreadable index is no error; sessions then get fallback titles and file times.
  return text ? parse_session_index(*text) : CodexIndex{};
}

std::optional<LaunchSessionEntry> parse_rollout_header(std::string_view first_line, bool archived,
                                                       std::uint64_t file_time,
                                                       const CodexIndex& index) {
  const auto value = parse_json(first_line);
  if (!value) return std::nullopt;
  const json::Json* payload = json::find_member(*value, "payload");
  if (!payload) return std::nullopt;
  const auto id = string_member(*payload, "id");
  const auto cwd = string_member(*payload, "cwd");
  // Both are required: the id names the session, and the cwd is what callers match against the
  // workspace.
  if (!id || !cwd) return std::nullopt;
  std::optional<std::string> title;
  std::uint64_t updated_at = file_time;
  if (auto it = index.find(std::string(*id)); it != index.end()) {
    title = it->second.title;
    // The index time wins over the file's even when it is older; an entry without a time leaves
    // the file's in place.
    if (it->second.updated_at) updated_at = *it->second.updated_at;
  }
  if (!title) title = fallback_title(std::filesystem::path(*cwd), *id);
  return make_entry(std::string(*id), std::move(*title), std::string(*cwd), updated_at, archived);
}

std::optional<LaunchSessionEntry> read_rollout_session(const std::filesystem::path& file,
                                                       const std::filesystem::path& workspace,
                                                       bool archived, const CodexIndex& index) {
  const auto line = read_first_line(file);
  if (!line) return std::nullopt;
  auto entry = parse_rollout_header(*line, archived, modified_secs(file), index);
  // The header's cwd must equal the workspace text exactly; a session begun in a subfolder does
  // not count.
  if (!entry || entry->workspace != text::path_display(workspace)) return std::nullopt;
  return entry;
}

void scan_session_files(const std::filesystem::path& root, bool archived, const CodexIndex& index,
                        const std::unordered_set<std::string>& workspaces,
                        std::vector<LaunchSessionEntry>& out) {
  // An explicit stack replaces recursion, so the depth of the tree does not use up the call stack.
  std::vector<std::filesystem::path> stack{root};
  while (!stack.empty()) {
    const std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A folder that cannot be opened is skipped, and the others still waiting on the stack are
    // scanned.
    if (ec) continue;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_error;
      // symlink_status does not follow links, so a linked folder is not entered and a link back to
      // a parent cannot make the walk endless.
      const auto status = it->symlink_status(type_error);
      if (type_error) continue;
      if (std::filesystem::is_directory(status)) {
        stack.push_back(it->path());
        continue;
      }
      if (!has_extension(it->path(), "jsonl")) continue;
      const auto line = read_first_line(it->path());
      if (!line) continue;
      auto entry = parse_rollout_header(*line, archived, modified_secs(it->path()), index);
      // One pass serves the whole set of workspaces, since each header is looked up in it.
      if (entry && workspaces.contains(entry->workspace)) out.push_back(std::move(*entry));
    }
  }
}

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace,
                                                       bool include_archived) {
  auto threads = query_threads(std::span(&workspace, 1), include_archived);
  // An empty result also falls through to the files, so sessions the database does not list can
  // still be found.
  if (threads && !threads->empty()) return std::move(*threads);
  std::vector<LaunchSessionEntry> out;
  if (codex_dir().empty()) return out;
  const CodexIndex index = read_session_index();
  // The archived flag comes from the tree a file lies in, not from its content.
  const auto visit_tree = [&](const std::filesystem::path& root, bool archived) {
    walk_jsonl_files(root, [&](const std::filesystem::path& file) {
      if (auto entry = read_rollout_session(file, workspace, archived, index)) {
        out.push_back(std::move(*entry));
      }
    });
  };
  visit_tree(codex_dir() / "sessions", false);
  if (include_archived) visit_tree(codex_dir() / "archived_sessions", true);
  return out;
}

std::vector<LaunchSessionEntry> sessions_for_workspaces(
    std::span<const std::filesystem::path> workspaces, bool include_archived) {
  auto threads = query_threads(workspaces, include_archived);
  if (threads && !threads->empty()) return std::move(*threads);
  // The set lets scan_trees read each file's header once, however many workspaces are asked for.
  // With no workspaces it stays empty and the scan returns at once.
  std::unordered_set<std::string> texts;
  workspace_texts(workspaces, texts);
  return scan_trees(texts, include_archived);
}

}  // namespace qb::launch_sessions::codex
