/*
 * Builds thread events and moves them between memory and their one-line JSON form. A factory takes
 * its arguments by value, has new_head make the shared part, and moves the rest into one
 * alternative of the variant. Writing and reading go through the generic record functions, which
 * work from the Describe specialisations in the header, so no key name appears here. head() is the
 * way back to the shared part whichever alternative is held.
 */
#include "core/workspace/threads/events.h"

#include <utility>

namespace qb::workspace::threads {
namespace {

// Called once per factory call, so two events made for the same thread still get different event
// ids. The first brace element fills the EventHead base, the second the thread_id member.
ThreadEventHead new_head(WorkspaceThreadId thread_id) {
  return ThreadEventHead{new_event_head(), std::move(thread_id)};
}

}  // namespace

// The inner braces fill Created by position, base first and then members as declared, so
// reordering the struct's members means reordering these arguments.
ThreadEvent ThreadEvent::created(WorkspaceThreadId thread_id, WorkspaceId workspace_id,
                                 std::optional<WorkspaceThreadId> parent_thread_id,
                                 std::optional<std::string> preview_slug,
                                 HostBinding host_binding) {
  return ThreadEvent{Created{new_head(std::move(thread_id)), std::move(workspace_id),
                             std::move(parent_thread_id), std::move(preview_slug),
                             std::move(host_binding)}};
}

ThreadEvent ThreadEvent::first_user_prompt_set(WorkspaceThreadId thread_id, std::string prompt) {
  return ThreadEvent{FirstUserPromptSet{new_head(std::move(thread_id)), std::move(prompt)}};
}

ThreadEvent ThreadEvent::host_changed(WorkspaceThreadId thread_id, HostBinding host_binding) {
  return ThreadEvent{HostChanged{new_head(std::move(thread_id)), std::move(host_binding)}};
}

ThreadEvent ThreadEvent::agent_session_observed(WorkspaceThreadId thread_id, std::string agent_id,
                                                std::optional<std::string> profile_id,
                                                std::string session_id) {
  return ThreadEvent{AgentSessionObserved{new_head(std::move(thread_id)), std::move(agent_id),
                                          std::move(profile_id), std::move(session_id)}};
}

ThreadEvent ThreadEvent::multi_agent_turn_initialized(WorkspaceThreadId thread_id,
                                                      MultiAgentTurn turn,
                                                      std::vector<ThreadAgent> agents) {
  return ThreadEvent{MultiAgentTurnInitialized{new_head(std::move(thread_id)), std::move(turn),
                                               std::move(agents)}};
}

// session_id and last_error have the same type and sit side by side; swapping them here or in the
// struct still compiles and puts the error text under the wrong key.
ThreadEvent ThreadEvent::thread_agent_status_changed(WorkspaceThreadId thread_id,
                                                     ThreadAgentId agent_id,
                                                     ThreadAgentStatus status,
                                                     std::optional<std::string> session_id,
                                                     std::optional<std::string> last_error,
                                                     std::optional<json::Json> report) {
  return ThreadEvent{ThreadAgentStatusChanged{new_head(std::move(thread_id)), std::move(agent_id),
                                              status, std::move(session_id), std::move(last_error),
                                              std::move(report)}};
}

ThreadEvent ThreadEvent::closed(WorkspaceThreadId thread_id, std::optional<std::string> reason) {
  return ThreadEvent{Closed{new_head(std::move(thread_id)), std::move(reason)}};
}

std::string ThreadEvent::serialize() const {
  return json::write_record_compact(*this);
}

std::expected<ThreadEvent, std::string> ThreadEvent::deserialize(std::string_view line) {
  auto read = json::read_record<ThreadEvent>(line);
  // The reader's error object is reduced to its text, so a bad line comes back as a value rather
  // than an exception.
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

// The spelled-out return type is needed: without it the lambda would return a copy of a different
// type per alternative, which std::visit rejects. An alternative that does not derive from
// ThreadEventHead fails to compile here.
const ThreadEventHead& ThreadEvent::head() const {
  return std::visit([](const auto& e) -> const ThreadEventHead& { return e; }, kind);
}

}  // namespace qb::workspace::threads
