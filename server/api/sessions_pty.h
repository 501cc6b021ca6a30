#pragma once

// Pseudo-terminal sessions over HTTP: creating a plain shell, a tmux shell or an agent launch
// (direct, through a model profile, or resuming an earlier session), the session records as the
// API writes them, and starting a launch plan in a new session.
//
// A launch runs in its terminal as an argument vector: the plan's program and arguments reach
// exec unchanged, so paths with spaces, session ids and stored arguments are never read by a
// shell. The PowerShell command line of the Windows terminal is kept as text beside it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/pty/manager.h"
#include "server/api/api_error.h"
#include "server/api/bodies.h"
#include "server/api/launch_plan.h"

namespace qb::server::api::sessions {

// The terminal id the session endpoints give the planner.
inline constexpr std::string_view kWebPtyTerminal = "web-pty";

// The terminal size of a session body: both of cols and rows, else none (the manager's 80 x 24).
std::optional<pty::TermSize> session_size(const CreateSessionBody& body);

// The program and arguments of a plan on Linux: a command holding a path separator is one
// program path (spaces and all); a catalog command text goes through resources::posix_launch_argv
// (its words when they are plain); the plan's arguments follow unchanged.
std::vector<std::string> launch_argv(const LauncherPlanResponse& plan);

// Plans `request` on the blocking-work pool, bounded in time.
boost::asio::awaitable<std::expected<launch_plan::AgentLaunchPlan, ApiError>> plan_off_thread(
    launch_plan::AgentLaunchRequest request, launch_plan::SettingsFiles files);

// Starts the plan in a new session of `manager`.
boost::asio::awaitable<std::expected<pty::PtySessionSummary, ApiError>> start_launch_in_pty(
    const pty::PtyManager& manager, LauncherPlanResponse plan,
    std::optional<std::string> project_path, std::optional<std::string> theme,
    std::optional<pty::TermSize> size);

// Checks a resume request, plans it and starts it.
boost::asio::awaitable<std::expected<pty::PtySessionSummary, ApiError>> resume_launch_in_pty(
    const pty::PtyManager& manager, CreateSessionBody body, std::optional<pty::TermSize> size);

// The whole of POST /api/sessions after the body was read.
boost::asio::awaitable<std::expected<pty::PtySessionSummary, ApiError>> create_pty_session(
    const pty::PtyManager& manager, CreateSessionBody body);

// A session id from a path: hexadecimal digits in either case, hyphenated (8-4-4-4-12), 32 digits
// without hyphens, hyphenated within braces, or the URN form ("urn:uuid:" and the hyphenated
// form); none for anything else.
std::optional<pty::SessionId> parse_session_id(std::string_view text);

// A new session as POST /api/sessions answers it.
json::Json session_info(const pty::PtySessionSummary& summary);

}  // namespace qb::server::api::sessions
