/*
 * Gathers Qwen Code sessions from two folder layouts into one list. read_layout goes through one
 * folder and hands each path to a reader function, which returns a Found or nothing; it then fills
 * the gaps and appends the entry. The projects folder is read before the tmp folder, and
 * duplicates are removed at the end, so the order of the two calls decides which copy of a session
 * survives.
 */
#include "core/launch_sessions/qwen.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/launch_sessions/rules.h"
#include "core/launch_sessions/session_files.h"
#include "core/launch_sessions/session_header.h"
#include "core/text/unicode.h"

namespace qb::launch_sessions::qwen {

namespace {

// What a reader could learn from one file. The id is set in each Found returned; an empty title or
// time tells read_layout to use the fallback title or the file's modification time.
struct Found {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::uint64_t> updated_at;
};

// A transcript of the projects layout; listed from its name when its first line is unusable.
std::optional<Found> projects_file(const std::filesystem::path& file) {
  if (!has_extension(file, "jsonl")) return std::nullopt;
  auto stem = utf8_stem(file);
  if (!stem) return std::nullopt;
  // Starting from the file name means that an empty or broken first line still yields a session:
  // "stem4.jsonl" holding "{broken" is listed as stem4.
  Found found{std::move(*stem), std::nullopt, std::nullopt};
  const auto line = read_first_line(file);
  const auto value = line ? parse_json(*line) : std::nullopt;
  if (!value) return found;
  if (const auto id = string_member(*value, "sessionId")) found.session_id = std::string(*id);
  found.updated_at = rfc3339_member(*value, "timestamp");
  // Only a user's message gives a title; a transcript opening with an assistant message gets the
  // fallback.
  if (string_member(*value, "type") == "user") {
    if (const json::Json* message = json::find_member(*value, "message")) {
      if (const auto text = message_text(*message)) found.title = session_title(*text);
    }
  }
  return found;
}

// A chat file of the tmp layout; skipped when it cannot be read.
std::optional<Found> tmp_file(const std::filesystem::path& file) {
  const std::string name = file.filename().native();
  if (!text::is_valid_utf8(name) || !name.starts_with("session-")) return std::nullopt;
  if (has_extension(file, "json")) {
    const auto text = read_text_file(file);
    const auto value = text ? parse_json(*text) : std::nullopt;
    if (!value) return std::nullopt;
    const auto id = string_member(*value, "sessionId");
    if (!id) return std::nullopt;
    Found found{std::string(*id), std::nullopt, rfc3339_member(*value, "lastUpdated")};
    if (const auto summary = string_member(*value, "summary"))
      found.title = session_title(*summary);
    return found;
  }
  if (!has_extension(file, "jsonl")) return std::nullopt;
  const auto line = read_first_line(file);
  const auto value = line ? parse_json(*line) : std::nullopt;
  if (!value) return std::nullopt;
  const auto id = string_member(*value, "sessionId");
  if (!id) return std::nullopt;
  Found found{std::string(*id), std::nullopt, std::nullopt};
  // The presence of "lastUpdated" decides, not its validity. With "lastUpdated":17 next to a good
  // "timestamp", the time stays empty and the file's modification time is used.
  found.updated_at = json::find_member(*value, "lastUpdated")
                         ? rfc3339_member(*value, "lastUpdated")
                         : rfc3339_member(*value, "timestamp");
  return found;
}

void read_layout(const std::filesystem::path& chats, const std::filesystem::path& workspace,
                 const std::string& workspace_text,
                 const std::function<std::optional<Found>(const std::filesystem::path&)>& read,
                 std::vector<LaunchSessionEntry>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(chats, ec);
  // A folder that is missing or cannot be opened adds nothing, so a user with only one of the
  // layouts still gets its sessions.
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    auto found = read(it->path());
    if (!found) continue;
    // The fallback title reads the session id, so it must be made before the id is moved into the
    // entry below.
    std::string title =
        found->title ? std::move(*found->title) : fallback_title(workspace, found->session_id);
    const std::uint64_t updated_at =
        found->updated_at ? *found->updated_at : modified_secs(it->path());
    out.push_back({"qwen-code", std::move(found->session_id), std::move(title), workspace_text,
                   "qwen-code", std::nullopt, updated_at, false});
  }
}

}  // namespace

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace) {
  std::vector<LaunchSessionEntry> out;
  const auto home = agents_home();
  if (!home) return out;
  const std::filesystem::path qwen_dir = *home / ".qwen";
  // This one text is both the workspace shown in the entries and the input of the hash that names
  // the tmp folder, so changing its form would make that folder impossible to find.
  const std::string workspace_text = text::path_display(workspace);
  read_layout(qwen_dir / "projects" / project_key(workspace) / "chats", workspace, workspace_text,
              projects_file, out);
  read_layout(qwen_dir / "tmp" / sha256_hex(workspace_text) / "chats", workspace, workspace_text,
              tmp_file, out);
  std::unordered_set<std::string> seen;
  // Keeps the first entry of each session id, which is the projects one when both layouts have it.
  retain_unseen(out, seen);
  return out;
}

}  // namespace qb::launch_sessions::qwen
