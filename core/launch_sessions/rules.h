#pragma once

// Small rules shared by the session listing and the per-agent session readers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/json/json.h"

namespace qb::launch_sessions {

// Runs of Unicode white space collapsed to one blank and the ends trimmed; none when that is
// empty or starts (ASCII case ignored) with "<command-name>", "<local-command" or
// "<system-reminder"; otherwise its first 72 characters.
std::optional<std::string> session_title(std::string_view text);

// The text of a chat message object: a string "content"; else the first element of a "content"
// array with a string "text" (or else a string "data"); else the same over "parts".
std::optional<std::string_view> message_text(const json::Json& message);

// Last modification as whole seconds since the Unix epoch; 0 when unknown or before 1970.
std::uint64_t modified_secs(const std::filesystem::path& file);

// The first 8 characters of the session id (all of it when shorter).
std::string short_id(std::string_view session_id);

// "<last component of the workspace> <short id>", with "Session" for a workspace without a
// usable last component.
std::string fallback_title(const std::filesystem::path& workspace, std::string_view session_id);

// The workspace text with every character that is neither a letter nor a digit replaced by "-".
std::string project_key(const std::filesystem::path& workspace);

// Adds the lossy text of every workspace to `set`.
void workspace_texts(std::span<const std::filesystem::path> workspaces,
                     std::unordered_set<std::string>& set);

}  // namespace qb::launch_sessions
