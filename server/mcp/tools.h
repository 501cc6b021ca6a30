#pragma once

// The MCP tools that act for one agent session: sending a workspace file to the conversation of
// the turn in progress, preparing a handover code, telling an agent its own session id,
// registering a workspace; with the argument and path helpers the tools share (the preview tool
// too).

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/workspace/threads/attachment.h"
#include "server/web_server/state.h"

namespace qb::server::mcp::tools {

using json::Json;
using web_server::WebServerState;
using workspace::threads::attachment::RouteKey;

// The trimmed text of `key` when it holds a JSON string that is not blank; a value that is not
// an object has no keys.
std::optional<std::string> string_arg(const Json& arguments, std::string_view key);

// channel_kind = channel_instance_id = `channel_kind`, chat id `chat_id`, no actor or topic.
RouteKey route_key(std::string_view channel_kind, std::string_view chat_id);

// The Codex thread id carried in a request's `_meta`: the turn metadata's "thread_id", else
// "threadId", else "thread_id", else the turn metadata's "session_id".
std::optional<std::string> codex_meta_thread_id(const std::optional<Json>& meta);

// Absolute (against the current directory), resolved on disk where possible.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// Whether `path` is `base` or lies below it, compared component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// The most recently updated, unarchived session of `agent` in `dir`. Blocking.
std::optional<std::string> latest_session(std::string_view agent, const std::filesystem::path& dir);

// Ties the session to the launch named by launch_id/launchId; best effort, a failure is logged.
void record_observed_launch(const Json& arguments, const std::optional<std::string>& agent,
                            std::string_view session_id, std::string_view source);

// None when the canonical form of `cwd` lies inside the data folder's "workspaces" folder or is
// one of the configured workspace roots; otherwise the refusal text.
std::optional<std::string> unregistered_workspace_text(const std::string& cwd);

// "Workspace <cwd> is not registered in Quillbay.\nUse ... then retry."
std::string not_registered_text(std::string_view cwd);

boost::asio::awaitable<Json> send_file(Json id, const Json& arguments, const WebServerState& state);
boost::asio::awaitable<Json> prepare_handover(Json id, const Json& arguments);
boost::asio::awaitable<Json> get_session_id(Json id, const Json& arguments,
                                            const std::optional<Json>& meta,
                                            const WebServerState& state);
boost::asio::awaitable<Json> register_workspace(Json id, const Json& arguments);

}  // namespace qb::server::mcp::tools
