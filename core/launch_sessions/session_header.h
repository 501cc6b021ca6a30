#pragma once

// Session files in the format Pi and qb-agent write (JSON Lines whose first line is a header
// {"type":"session","id":...,"cwd":...}) and the removal of sessions already seen.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/launch_sessions/entry.h"

namespace qb::launch_sessions {

// `id` when given (even empty); else the file name without its extension when that is valid
// UTF-8; else none.
std::optional<std::string> session_id_or_file_stem(std::optional<std::string_view> id,
                                                   const std::filesystem::path& file);

// The session of one session file when its header's "type" is "session" and its "cwd" equals
// the workspace text byte for byte: agent_id and source as given, the fallback title, the
// workspace text, the file's modified time. None for anything else.
std::optional<LaunchSessionEntry> read_session_header(const std::filesystem::path& file,
                                                      const std::filesystem::path& workspace,
                                                      std::string_view agent_id,
                                                      std::string_view source);

// The header part of read_session_header on the first line of a file: none unless it is a
// session header of the workspace text.
std::optional<LaunchSessionEntry> parse_session_header(std::string_view first_line,
                                                       const std::filesystem::path& file,
                                                       const std::filesystem::path& workspace,
                                                       std::string_view agent_id,
                                                       std::string_view source);

// Drops, keeping the order of the rest, every entry whose session id is in `seen` or occurred
// earlier in the list; every id met is added to `seen`.
void retain_unseen(std::vector<LaunchSessionEntry>& entries, std::unordered_set<std::string>& seen);

}  // namespace qb::launch_sessions
