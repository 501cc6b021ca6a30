#pragma once
// Changes made to a live thread from outside its owner task: first appended to the thread log,
// then applied by the runtime's owner, so the log stays the durable truth and readers of the
// runtime see the change without a reload.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "core/workspace/threads/runtime/runtime.h"

namespace qb::workspace::threads::runtime::events {

using runtime::AcpError;
using runtime::Json;
using runtime::ThreadRuntimeHandle;

// Hands an event that its caller has already appended to the runtime's owner and waits until it
// is applied; "thread runtime stopped" when the owner is gone.
inline boost::asio::awaitable<std::expected<void, AcpError>> emit_thread_event(
    const ThreadRuntimeHandle& runtime, const ThreadEvent& event) {
  return runtime->emit_thread_event(event);
}

// Records a status change of one agent of the thread (appended, applied, published) and yields
// the agent as it now stands. An agent the thread does not have is refused before anything is
// written.
inline boost::asio::awaitable<std::expected<std::optional<ThreadAgent>, AcpError>>
record_thread_event(const ThreadRuntimeHandle& runtime, const ThreadAgentId& agent_id,
                    ThreadAgentStatus status, std::optional<std::string> session_id,
                    std::optional<std::string> last_error, std::optional<Json> report) {
  return runtime->record_thread_event(agent_id, status, std::move(session_id),
                                      std::move(last_error), std::move(report));
}

// record_thread_event without a session id: the agent keeps the one it has.
inline boost::asio::awaitable<std::expected<std::optional<ThreadAgent>, AcpError>>
handle_runtime_event(const ThreadRuntimeHandle& runtime, const ThreadAgentId& agent_id,
                     ThreadAgentStatus status, std::optional<std::string> last_error,
                     std::optional<Json> report) {
  return runtime->record_thread_event(agent_id, status, std::nullopt, std::move(last_error),
                                      std::move(report));
}

}  // namespace qb::workspace::threads::runtime::events
