#pragma once

// Codex's earlier sessions of a workspace, from what Codex keeps under ~/.codex: the thread
// database state_5.sqlite first; only when it yields nothing, the rollout files of the trees
// "sessions" (live) and "archived_sessions", whose first line names the session and its working
// folder, with titles and times from session_index.jsonl. Read only; never fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/launch_sessions/entry.h"

namespace qb::launch_sessions::codex {

struct CodexIndexEntry {
  std::optional<std::string> title;
  std::optional<std::uint64_t> updated_at;
};

// Session id to its entry of session_index.jsonl.
using CodexIndex = std::unordered_map<std::string, CodexIndexEntry>;

std::filesystem::path database_path();
std::filesystem::path session_index_path();

// The threads of the workspaces (grouped by workspace in the given order, newest first within
// one); none when the database cannot be used, empty when it matched nothing.
std::optional<std::vector<LaunchSessionEntry>> query_threads(
    std::span<const std::filesystem::path> workspaces, bool include_archived);

// The index of the whole file text; a later line of an id replaces an earlier one.
CodexIndex parse_session_index(std::string_view text);

// parse_session_index of the index file; empty when it cannot be read.
CodexIndex read_session_index();

// The session of a rollout's first line: payload.id and payload.cwd; title and time from the
// index when it has them, else the fallback title and `file_time`.
std::optional<LaunchSessionEntry> parse_rollout_header(std::string_view first_line, bool archived,
                                                       std::uint64_t file_time,
                                                       const CodexIndex& index);

// One rollout file of the blocking listing, kept only when its cwd equals the workspace text.
std::optional<LaunchSessionEntry> read_rollout_session(const std::filesystem::path& file,
                                                       const std::filesystem::path& workspace,
                                                       bool archived, const CodexIndex& index);

// Appends the sessions of one tree whose cwd is in `workspaces`; directories are visited from a
// stack and links are never followed.
void scan_session_files(const std::filesystem::path& root, bool archived, const CodexIndex& index,
                        const std::unordered_set<std::string>& workspaces,
                        std::vector<LaunchSessionEntry>& out);

// The blocking listing of one workspace: the database, else the rollouts (the live tree, then
// with include_archived the archived tree), with links to directories followed.
std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace,
                                                       bool include_archived);

// The listing of several workspaces: the database, else the rollouts through
// scan_session_files. Blocking; the asynchronous listing runs it on a blocking worker.
std::vector<LaunchSessionEntry> sessions_for_workspaces(
    std::span<const std::filesystem::path> workspaces, bool include_archived);

}  // namespace qb::launch_sessions::codex
