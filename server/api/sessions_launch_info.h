#pragma once

// The earlier sessions of the agent CLIs as the launch-session endpoints list them: each session
// enriched with the workspace thread that hosts it, its host's profile and provider labels and
// whether a prompt runs on the web chat bound to it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/transport_websocket/web_channel_manager.h"
#include "core/launch_sessions/entry.h"
#include "core/workspace/manager/manager.h"
#include "server/api/responses.h"

namespace qb::server::api::sessions {

// 25 without a limit, 1 for 0, else at most 100.
std::size_t session_limit(std::optional<std::uint64_t> limit);

// The first 8 characters (Unicode scalar values) of a session id, or all of it.
std::string short_session_id(std::string_view session_id);

// The thread of the directory's workspace (closed ones included) that observed this agent
// session, the one with the greatest updated_at (the later id on a tie); none when the directory
// has no workspace or no thread observed the session. Fails with a log's read error.
boost::asio::awaitable<
    std::expected<std::optional<workspace::manager::WorkspaceThread>, std::string>>
find_session_thread(const workspace::manager::WorkspaceManager& manager, std::string agent_id,
                    std::string session_id, std::filesystem::path workspace);

// One item per entry, in entry order. Without a web channel manager no session is active.
boost::asio::awaitable<std::expected<std::vector<LaunchSessionInfo>, std::string>>
launch_session_infos(
    const workspace::manager::WorkspaceManager& manager,
    const std::shared_ptr<::qb::channels::transport_websocket::WebChannelManager>& web_channels,
    std::vector<launch_sessions::LaunchSessionEntry> entries);

}  // namespace qb::server::api::sessions
