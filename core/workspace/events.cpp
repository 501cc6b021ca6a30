/*
 * Makes, writes and reads workspace events, leaving the JSON layout to the Describe
 * specialisations of the header. The two accessors visit the variant, so callers reach the shared
 * parts without knowing which alternative is held.
 */
#include "core/workspace/events.h"

#include <utility>

namespace qb::workspace {

WorkspaceEvent WorkspaceEvent::registered(WorkspaceId workspace_id, std::filesystem::path cwd,
                                          std::string name, bool is_general) {
  return WorkspaceEvent{Registered{new_event_head(), std::move(workspace_id), std::move(cwd),
                                   std::move(name), is_general}};
}

std::expected<std::string, std::string> WorkspaceEvent::serialize() const {
  return json::try_write_record_compact(*this);
}

std::expected<WorkspaceEvent, std::string> WorkspaceEvent::deserialize(std::string_view line) {
  auto read = json::read_record<WorkspaceEvent>(line);
  // Reduces the reader's error to its text, which already includes a position where it has one.
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

const EventHead& WorkspaceEvent::head() const {
  // The explicit return type binds to the EventHead base inside kind. Without it the alternatives
  // would give different types and copies; the reference lives as long as this event.
  return std::visit([](const auto& e) -> const EventHead& { return e; }, kind);
}

const WorkspaceId& WorkspaceEvent::workspace_id() const {
  return std::visit([](const auto& e) -> const WorkspaceId& { return e.workspace_id; }, kind);
}

}  // namespace qb::workspace
