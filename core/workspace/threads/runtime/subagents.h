#pragma once
// Repair of subagents that a thread's earlier runtime left "running": a new runtime runs no
// subagent task, so none of them can still report, and each is recorded as failed.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/workspace/threads/runtime/runtime.h"

namespace qb::workspace::threads::runtime::subagents {

// The last error written for every interrupted subagent.
inline constexpr std::string_view kInterruptedText =
    "Subagent process was interrupted before it reported completion.";

// Records status "error" with kInterruptedText for every agent of an open thread that the
// runtime's snapshot shows as running, one after another in id order. Yields the changed agents
// in that order; the first failing record ends the call with its message, leaving the agents not
// yet handled as they were. A closed thread is left alone.
boost::asio::awaitable<std::expected<std::vector<ThreadAgent>, std::string>>
recover_interrupted_subagents(const runtime::ThreadRuntimeHandle& runtime);

}  // namespace qb::workspace::threads::runtime::subagents
