/*
 * Lists the Gemini chats of a workspace from up to two project folders, one named in projects.json
 * and one named by the hash of the workspace text. For each folder it condenses the prompt log
 * into a summary, then goes through the chat files and describes each from its own content or from
 * that summary. A set of session ids shared by both folders keeps a session from being listed
 * twice. A missing title or time is filled in last, from the workspace and id or from the file's
 * modification time.
 */
#include "core/launch_sessions/gemini.h"

#include <algorithm>
#include <unordered_set>

#include "core/launch_sessions/rules.h"
#include "core/launch_sessions/session_files.h"
#include "core/text/unicode.h"

namespace qb::launch_sessions::gemini {

namespace {

// A project folder name from projects.json is used only when it is one plain name: anything
// that could lead out of ~/.gemini/tmp (a separator, "." or "..") is refused.
bool is_plain_name(std::string_view name) {
  // The NUL test matters because system calls take a path only up to its first NUL, so the folder
  // opened would not be the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The workspace text must equal a key of "projects" exactly. Any failure gives no name, which
// leaves the caller with the hash folder alone.
std::optional<std::string> project_name(const std::filesystem::path& gemini_dir,
                                        const std::string& workspace_text) {
  const auto text = read_text_file(gemini_dir / "projects.json");
  if (!text) return std::nullopt;
  const auto value = parse_json(*text);
  if (!value) return std::nullopt;
  const json::Json* projects = json::find_member(*value, "projects");
  if (!projects || !projects->is_object()) return std::nullopt;
  auto name = string_member(*projects, workspace_text);
  if (!name || !is_plain_name(*name)) return std::nullopt;
  return std::string(*name);
}

// The title of the first "user" message whose content parts give one.
std::optional<std::string> first_user_title(const json::Json& messages) {
  if (!messages.is_array()) return std::nullopt;
  for (const auto& message : messages) {
    if (string_member(message, "type") != "user") continue;
    const json::Json* content = json::find_member(message, "content");
    if (!content || !content->is_array()) return std::nullopt;
    for (const auto& part : *content) {
      if (const auto text = string_member(part, "text")) {
        // A text that gives no title, such as a blank one, is passed over and the next part is
        // tried.
        if (auto title = session_title(*text)) return title;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// "sessionId" and "lastUpdated" of a chat file's text (the whole file or its first line).
std::optional<ChatInfo> chat_info(const std::optional<std::string>& text,
                                  std::optional<json::Json>& value) {
  // The parsed document is left in the caller's `value`, so read_chat_json can take the title from
  // it without parsing the file again.
  if (text) value = parse_json(*text);
  const auto session_id = value ? string_member(*value, "sessionId") : std::nullopt;
  if (!session_id) return std::nullopt;
  return ChatInfo{std::string(*session_id), std::nullopt, rfc3339_member(*value, "lastUpdated")};
}

}  // namespace

std::optional<ChatInfo> read_chat_json(const std::filesystem::path& chat_file) {
  std::optional<json::Json> value;
  auto info = chat_info(read_text_file(chat_file), value);
  if (!info) return std::nullopt;
  // A summary that the title rule turns down leaves the title empty, so the messages get their
  // turn.
  if (const auto summary = string_member(*value, "summary")) info->title = session_title(*summary);
  if (!info->title) {
    if (const json::Json* messages = json::find_member(*value, "messages")) {
      info->title = first_user_title(*messages);
    }
  }
  return info;
}

std::optional<ChatInfo> read_chat_jsonl_head(const std::filesystem::path& chat_file) {
  std::optional<json::Json> value;
  return chat_info(read_first_line(chat_file), value);
}

void merge_log_record(LogSummary& summary, const std::string& key, std::string_view session_id,
                      const std::optional<std::string>& title, std::optional<std::uint64_t> time) {
  // The first record of a key creates an empty entry here, and later ones add to it. The first
  // session id stays.
  LogEntry& entry = summary[key];
  if (entry.session_id.empty()) entry.session_id = std::string(session_id);
  if (!entry.title) entry.title = title;
  // A record without a time leaves the latest one alone; times 10 and then 5 keep 10.
  if (time) entry.latest = entry.latest ? std::max(*entry.latest, *time) : *time;
}

LogSummary parse_log(std::string_view text) {
  LogSummary summary;
  const auto value = parse_json(text);
  if (!value || !value->is_array()) return summary;
  for (const auto& record : *value) {
    if (string_member(record, "type") != "user") continue;
    const auto session_id = string_member(record, "sessionId");
    if (!session_id) continue;
    std::optional<std::string> title;
    if (const auto message = string_member(record, "message")) title = session_title(*message);
    const auto time = rfc3339_member(record, "timestamp");
    // Entered twice because chat file names end in the short id: "1a2b3c4d-full" is also found
    // under "1a2b3c4d". If both keys are equal, the second merge changes nothing. Sessions that
    // share their short id share that entry, which keeps the id of the first.
    merge_log_record(summary, std::string(*session_id), *session_id, title, time);
    merge_log_record(summary, short_id(*session_id), *session_id, title, time);
  }
  return summary;
}

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace) {
  std::vector<LaunchSessionEntry> out;
  std::unordered_set<std::string> seen;
  const auto home = agents_home();
  if (!home) return out;
  const std::filesystem::path gemini_dir = *home / ".gemini";
  const std::string workspace_text = text::path_display(workspace);

  std::vector<std::string> candidates;
  if (auto name = project_name(gemini_dir, workspace_text)) candidates.push_back(std::move(*name));
  candidates.push_back(sha256_hex(workspace_text));
  // Sorting brings equal names together for the unique call, as projects.json may name the hash
  // folder itself. It also settles which folder is read first, and so which one supplies a session
  // found in both.
  std::ranges::sort(candidates);
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  for (const auto& candidate : candidates) {
    const std::filesystem::path project_dir = gemini_dir / "tmp" / candidate;
    std::error_code ec;
    std::filesystem::directory_iterator it(project_dir / "chats", ec);
    // A project folder without readable chats is skipped before its log is read.
    if (ec) continue;
    LogSummary summary;
    if (const auto log = read_text_file(project_dir / "logs.json")) summary = parse_log(*log);

    // The increment reports failure through `ec` instead of throwing, so the entries collected so
    // far are still returned.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::filesystem::path& file = it->path();
      const std::string name = file.filename().native();
      if (!text::is_valid_utf8(name) || !name.starts_with("session-")) continue;
      const bool is_json = has_extension(file, "json");
      if (!is_json && !has_extension(file, "jsonl")) continue;

      // Points into `summary`, which must not change while the files of this folder are handled.
      const LogEntry* logged = nullptr;
      if (const auto stem = utf8_stem(file); stem && !summary.empty()) {
        const auto dash = stem->rfind('-');
        // The key is what follows the last dash: "session-2025-06-01T10-00-1a2b3c4d" gives
        // "1a2b3c4d".
        const std::string key = dash == std::string::npos ? *stem : stem->substr(dash + 1);
        if (auto found = summary.find(key); found != summary.end()) logged = &found->second;
      }
      std::optional<ChatInfo> info;
      // The order differs by kind. A "json" file is described by its own content, with the log as
      // fallback; a "jsonl" file is opened only when the log does not know it.
      if (is_json) info = read_chat_json(file);
      if (!info && logged) info = ChatInfo{logged->session_id, logged->title, logged->latest};
      if (!is_json && !info) info = read_chat_jsonl_head(file);
      // The first file of a session wins, and later ones with the same id are dropped. A file that
      // neither source describes is left out.
      if (!info || !seen.insert(info->session_id).second) continue;

      // The fallback needs the session id, so the title must be made before the id is moved into
      // the entry.
      std::string title =
          info->title ? std::move(*info->title) : fallback_title(workspace, info->session_id);
      const std::uint64_t updated_at = info->updated_at ? *info->updated_at : modified_secs(file);
      out.push_back({"gemini", std::move(info->session_id), std::move(title), workspace_text,
                     "gemini", std::nullopt, updated_at, false});
    }
  }
  return out;
}

}  // namespace qb::launch_sessions::gemini
