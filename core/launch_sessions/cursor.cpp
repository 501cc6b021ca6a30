/*
 * Turns a workspace path into the name of its transcript folder, walks that folder and makes one
 * entry per transcript. The title comes from the first line, through transcript_title and then
 * query_title. A line that cannot be read or parsed costs only the title, because the listing then
 * falls back to one made from workspace and session id.
 */
#include "core/launch_sessions/cursor.h"

#include "core/launch_sessions/rules.h"
#include "core/launch_sessions/session_files.h"
#include "core/text/unicode.h"

namespace qb::launch_sessions::cursor {

namespace {

constexpr std::string_view kOpen = "<user_query>";
constexpr std::string_view kClose = "</user_query>";

}  // namespace

std::string cursor_project_key(const std::filesystem::path& workspace) {
  std::string text = text::path_display(workspace);
  // For a path of slashes only, the search gives npos and the erase empties the text.
  text.erase(0, text.find_first_not_of('/'));
  return project_key(std::filesystem::path(text));
}

std::optional<std::string> query_title(std::string_view raw) {
  std::string_view text = text::trim_unicode_whitespace(raw);
  // The size test keeps the length subtraction below from wrapping. The tags take 12 and 13
  // characters, so a bare pair of 25 leaves an empty text.
  if (text.size() >= kOpen.size() + kClose.size() && text.starts_with(kOpen) &&
      text.ends_with(kClose)) {
    text = text::trim_unicode_whitespace(
        text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size()));
  }
  return session_title(text);
}

std::optional<std::string> transcript_title(const std::filesystem::path& transcript) {
  const auto line = read_first_line(transcript);
  const auto value = line ? parse_json(*line) : std::nullopt;
  // A missing role compares unequal to "user" as well, so it ends here too.
  if (!value || string_member(*value, "role") != "user") return std::nullopt;
  const json::Json* message = json::find_member(*value, "message");
  if (!message) return std::nullopt;
  const auto text = message_text(*message);
  if (!text) return std::nullopt;
  return query_title(*text);
}

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace) {
  std::vector<LaunchSessionEntry> out;
  const std::string workspace_text = text::path_display(workspace);
  const auto home = agents_home();
  if (!home) return out;
  const std::filesystem::path transcripts =
      *home / ".cursor" / "projects" / cursor_project_key(workspace) / "agent-transcripts";
  walk_jsonl_files(transcripts, [&](const std::filesystem::path& file) {
    auto session_id = utf8_stem(file);
    // Without a usable stem there is no session id to list the file under.
    if (!session_id) return;
    auto title = transcript_title(file);
    if (!title) title = fallback_title(workspace, *session_id);
    out.push_back({"cursor", std::move(*session_id), std::move(*title), workspace_text, "cursor",
                   std::nullopt, modified_secs(file), false});
  });
  return out;
}

}  // namespace qb::launch_sessions::cursor
