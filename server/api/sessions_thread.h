#pragma once

// The web chat address of a workspace thread: an existing thread by id, the thread bound to an
// agent's own earlier session, or a new thread staged in memory until the first message arrives
// on its web route.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/workspace/manager/manager.h"
#include "server/api/api_error.h"
#include "server/api/bodies.h"
#include "server/api/responses.h"

namespace qb::server::api::sessions {

// Every failure is status 400 with the manager's or the catalog's text.
boost::asio::awaitable<std::expected<WorkspaceThreadInitResponse, ApiError>> init_thread(
    workspace::manager::WorkspaceManager& manager, WorkspaceThreadInitRequest input);

// The answer for a thread that has a runtime: its record's host binding, the host session the
// runtime holds, the runtime's folder.
WorkspaceThreadInitResponse thread_init_response(
    const workspace::threads::runtime::ThreadRuntimeStatus& status);

}  // namespace qb::server::api::sessions
