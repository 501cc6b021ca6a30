/*
 * Creates, writes, reads and folds the events that bind chat routes to workspace threads. A parsed
 * line becomes an event, and apply_event folds it into a map keyed by route, so events must be
 * applied in their recorded order. to_event goes the other way, from a current attachment back to
 * an event.
 */
#include "core/workspace/threads/attachment.h"

#include <functional>
#include <utility>

namespace qb::workspace::threads::attachment {
namespace {

constexpr std::uint8_t kSchemaVersion = 2;

EventHead new_head() {
  return EventHead{kSchemaVersion, new_event_id(), now_rfc3339()};
}

// Folds `h` into the running seed; the shifted copies of the old seed make the order of the fields
// matter.
void mix(std::size_t& seed, std::size_t h) {
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// Covers the same five fields as RouteKey's equality; equal keys must hash alike or map lookups
// would miss them.
std::size_t RouteKeyHash::operator()(const RouteKey& key) const noexcept {
  std::hash<std::string> text;
  std::hash<std::optional<std::string>> optional;
  std::size_t seed = text(key.channel_kind);
  mix(seed, text(key.channel_instance_id));
  mix(seed, text(key.chat_id));
  mix(seed, optional(key.actor_id));
  mix(seed, optional(key.topic_id));
  return seed;
}

RouteAttachmentEvent RouteAttachmentEvent::attached(RouteKey route, WorkspaceId workspace_id,
                                                    WorkspaceThreadId thread_id) {
  return {Attached{new_head(), std::move(route), std::move(workspace_id), std::move(thread_id),
                   RouteVisibility::Visible}};
}

RouteAttachmentEvent RouteAttachmentEvent::detached(RouteKey route) {
  return {Detached{new_head(), std::move(route)}};
}

std::string RouteAttachmentEvent::serialize() const {
  return json::write_record_compact(*this);
}

const RouteKey& RouteAttachmentEvent::route() const {
  // The explicit return type keeps this a reference into the event; a deduced one would copy the
  // route and leave a dangling reference.
  return std::visit([](const auto& e) -> const RouteKey& { return e.route; }, kind);
}

RouteAttachmentEvent RouteAttachment::to_event() const {
  // Reuses attached_at instead of the current time, so folding this event gives back an equal
  // attachment.
  return {RouteAttachmentEvent::Attached{EventHead{kSchemaVersion, new_event_id(), attached_at},
                                         route, workspace_id, thread_id, visibility}};
}

void apply_event(AttachmentMap& attachments, const RouteAttachmentEvent& event) {
  if (const auto* attached = std::get_if<RouteAttachmentEvent::Attached>(&event.kind)) {
    attachments.insert_or_assign(
        attached->route,
        RouteAttachment{attached->route, attached->workspace_id, attached->thread_id,
                        attached->occurred_at, attached->visibility});
    return;
  }
  attachments.erase(event.route());
}

std::expected<RouteAttachmentEvent, json::ReadError> parse_route_attachment_line(
    std::string_view line) {
  return json::read_record<RouteAttachmentEvent>(line);
}

}  // namespace qb::workspace::threads::attachment
