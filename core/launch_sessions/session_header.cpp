/*
 * Turns the first line of a session file into a list entry when its header belongs to the wanted
 * workspace, and filters out sessions already listed. read_session_header does the file access and
 * leaves the decision to parse_session_header, which works on text alone apart from the path used
 * for a fallback id. Any mismatch gives no entry, not an error, so a caller can pass over foreign
 * files.
 */
#include "core/launch_sessions/session_header.h"

#include "core/launch_sessions/rules.h"
#include "core/launch_sessions/session_files.h"
#include "core/text/unicode.h"

namespace qb::launch_sessions {

std::optional<std::string> session_id_or_file_stem(std::optional<std::string_view> id,
                                                   const std::filesystem::path& file) {
  // Tests for presence, not for content: an id of "" is kept and does not fall back to the stem.
  if (id) return std::string(*id);
  return utf8_stem(file);
}

std::optional<LaunchSessionEntry> parse_session_header(std::string_view first_line,
                                                       const std::filesystem::path& file,
                                                       const std::filesystem::path& workspace,
                                                       std::string_view agent_id,
                                                       std::string_view source) {
  const auto header = parse_json(first_line);
  // An absent or non-string member compares unequal to the text, so it needs no check of its own.
  if (!header || string_member(*header, "type") != "session") return std::nullopt;
  auto session_id = session_id_or_file_stem(string_member(*header, "id"), file);
  if (!session_id) return std::nullopt;
  std::string workspace_text = text::path_display(workspace);
  // Compares plain text without normalising paths: "/work/" does not match "/work".
  if (string_member(*header, "cwd") != workspace_text) return std::nullopt;
  LaunchSessionEntry entry;
  entry.agent_id = std::string(agent_id);
  // The title must be built before the next line moves the id away.
  entry.title = fallback_title(workspace, *session_id);
  entry.session_id = std::move(*session_id);
  entry.workspace = std::move(workspace_text);
  entry.source = std::string(source);
  return entry;
}

std::optional<LaunchSessionEntry> read_session_header(const std::filesystem::path& file,
                                                      const std::filesystem::path& workspace,
                                                      std::string_view agent_id,
                                                      std::string_view source) {
  const auto line = read_first_line(file);
  if (!line) return std::nullopt;
  auto entry = parse_session_header(*line, file, workspace, agent_id, source);
  // The modified time is looked up only once the header has matched, which spares that work for
  // files of other workspaces.
  if (entry) entry->updated_at = modified_secs(file);
  return entry;
}

void retain_unseen(std::vector<LaunchSessionEntry>& entries,
                   std::unordered_set<std::string>& seen) {
  // insert() both tests and records: its second member is false for an id already there. With
  // `seen` = {b}, the list a, b, a shrinks to the first a, and `seen` becomes {a, b}.
  std::erase_if(entries,
                [&](const LaunchSessionEntry& e) { return !seen.insert(e.session_id).second; });
}

}  // namespace qb::launch_sessions
