/*
 * Lists OpenCode's sessions for a set of workspaces, from its SQLite database if possible and
 * otherwise from the output of its command line tool. The choice rests on the optional that
 * query_sessions returns: none leads to the command, while an empty list is a final answer. Both
 * routes build their entries with make_entry, so titles and times follow the same rules. Database
 * results are grouped by workspace in the order given, newest first within each; command results
 * keep the order of the array.
 */
#include "core/launch_sessions/opencode.h"

#include <string>
#include <unordered_set>

#include "core/launch_sessions/rules.h"
#include "core/launch_sessions/session_files.h"
#include "core/launch_sessions/sqlite_db.h"
#include "core/process/env/child_run.h"
#include "core/process/env/env.h"
#include "core/text/unicode.h"

namespace qb::launch_sessions::opencode {

namespace {

// The comparison is exact: a row for "/src/web/" is not found when asking for "/src/web".
constexpr std::string_view kSessions =
    "SELECT id, directory, title, time_updated FROM session WHERE directory = ?1 AND "
    "time_archived IS NULL ORDER BY time_updated DESC";

LaunchSessionEntry make_entry(std::string id, std::string directory,
                              std::optional<std::string_view> title, std::uint64_t updated) {
  std::optional<std::string> shown;
  if (title) shown = session_title(*title);
  // Used for a missing title and for one that session_title turns down. It has to run before the
  // return statement, which moves `directory` and `id` away.
  if (!shown) shown = fallback_title(std::filesystem::path(directory), id);
  return {"opencode",
          std::move(id),
          std::move(*shown),
          std::move(directory),
          "opencode",
          std::nullopt,
          seconds_from_secs_or_millis(updated),
          false};
}

std::vector<LaunchSessionEntry> run_session_list(
    std::span<const std::filesystem::path> workspaces) {
  process::env::ChildSpec spec;
  spec.program = "opencode";
  spec.args = {"session", "list", "--format", "json"};
  spec.env = process::env::child_path();
  auto ran = process::env::run_child_blocking(
      std::move(spec), std::chrono::duration_cast<std::chrono::milliseconds>(kListCommandTimeout));
  // A failed start, a timeout, a nonzero exit and empty output all come out as no sessions.
  if (!ran || ran->timed_out || ran->exit_code != 0 || ran->out.empty()) return {};
  return parse_session_list(ran->out, workspaces);
}

}  // namespace

std::filesystem::path database_path() {
  const auto home = agents_home();
  return home ? *home / ".local" / "share" / "opencode" / "opencode.db" : std::filesystem::path();
}

std::optional<std::vector<LaunchSessionEntry>> query_sessions(
    std::span<const std::filesystem::path> workspaces) {
  const auto file = database_path();
  if (file.empty()) return std::nullopt;
  auto db = sqlite::Database::open_read_only(file, std::chrono::milliseconds(5000));
  if (!db) return std::nullopt;
  std::vector<LaunchSessionEntry> entries;
  for (const auto& workspace : workspaces) {
    auto stmt = db->prepare_with_text(kSessions, text::path_display(workspace));
    // Rows already gathered for earlier workspaces are dropped here, so the caller gets its whole
    // answer from the command and not a mix of both sources.
    if (!stmt) return std::nullopt;
    while (stmt->step() == sqlite::Statement::Step::Row) {
      auto id = stmt->text(0);
      auto directory = stmt->text(1);
      auto title = stmt->optional_text(2);
      auto updated = stmt->integer(3);
      // `title` has two levels: the outer one is empty when the column could not be read, which
      // skips the row, and the inner one is empty for NULL, which keeps the row with a fallback
      // title.
      if (!id || !directory || !title || !updated) continue;
      std::optional<std::string_view> title_text;
      if (*title) title_text = **title;
      // Negative times are clamped before the cast; -7 would otherwise wrap round to a huge
      // unsigned value and look like the newest session.
      entries.push_back(make_entry(std::move(*id), std::move(*directory), title_text,
                                   *updated < 0 ? 0 : static_cast<std::uint64_t>(*updated)));
    }
  }
  return entries;
}

std::vector<LaunchSessionEntry> parse_session_list(
    std::string_view output, std::span<const std::filesystem::path> workspaces) {
  std::vector<LaunchSessionEntry> entries;
  const auto value = parse_json(output);
  if (!value || !value->is_array()) return entries;
  // Because this is a set, a workspace passed twice still lists each element once, whereas
  // query_sessions runs its query again for each repetition.
  std::unordered_set<std::string> texts;
  workspace_texts(workspaces, texts);
  for (const auto& element : *value) {
    const auto directory = string_member(element, "directory");
    const auto id = string_member(element, "id");
    if (!directory || !texts.contains(std::string(*directory)) || !id) continue;
    const json::Json* updated = json::find_member(element, "updated");
    // A fraction, a negative number or a string such as "12" counts as time 0, and the session is
    // still listed.
    const std::uint64_t at =
        updated && updated->is_number_unsigned() ? updated->get<std::uint64_t>() : 0;
    entries.push_back(
        make_entry(std::string(*id), std::string(*directory), string_member(element, "title"), at));
  }
  return entries;
}

std::vector<LaunchSessionEntry> sessions_for_workspace(
    std::span<const std::filesystem::path> workspaces) {
  if (workspaces.empty()) return {};
  // Tests whether the optional holds a list, not whether the list has entries, so a usable
  // database without matches does not start the command.
  if (auto rows = query_sessions(workspaces)) return std::move(*rows);
  return run_session_list(workspaces);
}

}  // namespace qb::launch_sessions::opencode
