#pragma once

// Gemini CLI's earlier sessions of a workspace: the chat files "session-*.json" / "*.jsonl" of
// ~/.gemini/tmp/<name>/chats for the project name that ~/.gemini/projects.json gives the
// workspace and for the SHA-256 name of the workspace text, with titles and times from the
// prompt log logs.json beside them. Read only; never fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/launch_sessions/entry.h"

namespace qb::launch_sessions::gemini {

struct ChatInfo {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::uint64_t> updated_at;
};

// One session of the prompt log, entered under its full id and under its first 8 characters.
struct LogEntry {
  std::optional<std::uint64_t> latest;
  std::string session_id;  // empty until set
  std::optional<std::string> title;
};
using LogSummary = std::unordered_map<std::string, LogEntry>;

// A whole "json" chat file: "sessionId", a title from "summary" or the first user message,
// "lastUpdated".
std::optional<ChatInfo> read_chat_json(const std::filesystem::path& chat_file);

// The first line of a "jsonl" chat file: "sessionId" and "lastUpdated"; never a title.
std::optional<ChatInfo> read_chat_jsonl_head(const std::filesystem::path& chat_file);

// The record's first title stays and its latest time wins.
void merge_log_record(LogSummary& summary, const std::string& key, std::string_view session_id,
                      const std::optional<std::string>& title, std::optional<std::uint64_t> time);

// The log summary of one project's logs.json text (empty unless it is a JSON array).
LogSummary parse_log(std::string_view text);

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace);

}  // namespace qb::launch_sessions::gemini
