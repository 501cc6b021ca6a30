#pragma once
// Resolving what a user typed to name an agent session: the full session id, its short form (the
// first 8 characters), or the id or short form of the workspace thread that holds it. Recorded
// sessions are asked first (under the exact agent and profile, then under any profile of the
// agent), then the threads, and last the agent's own session listing. Reads only.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/workspace/threads/store_projection.h"

namespace qb::workspace::manager {

// Whether `id` is named by `reference`: equal to it, or its short form equal to it.
bool session_id_matches(std::string_view id, std::string_view reference);

// The one distinct id among `candidates`, nothing when there is none, or "session '<reference>'
// is ambiguous; use the full session id".
std::expected<std::optional<std::string>, std::string> unique_session_match(
    std::vector<std::string> candidates, std::string_view reference);

// The thread's latest session of the key: the last one recorded under the key exactly, else the
// one of the key's agent observed last (by time text; on equal times the later recorded).
std::optional<std::string> latest_session_of_thread(const threads::ThreadRecord& thread,
                                                    const threads::HostBinding& key);

// The recorded passes over the workspace's threads (closed ones too) for a trimmed, non-blank
// reference: a session id, nothing (ask the listing), or the ambiguity or no-session error.
std::expected<std::optional<std::string>, std::string> resolve_session_reference(
    const threads::ThreadProjection& projection, const WorkspaceId& workspace,
    const threads::HostBinding& key, std::string_view reference);

// The listing pass: the one listed id the reference names, the ambiguity error, or the reference
// itself when it names none.
std::expected<std::string, std::string> resolve_listed_reference(
    const std::vector<std::string>& listed, std::string_view reference);

// The whole resolution: the reference trimmed (blank: the empty session id, nothing asked), the
// recorded passes, then the agent's sessions listed in `workspace_dir` (archived ones left out).
// The listing reads the agents' session files on the blocking-work offload.
boost::asio::awaitable<std::expected<std::string, std::string>> resolve_session(
    const threads::ThreadProjection& projection, const WorkspaceId& workspace,
    std::filesystem::path workspace_dir, const threads::HostBinding& key,
    std::string_view reference);

}  // namespace qb::workspace::manager
