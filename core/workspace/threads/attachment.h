#pragma once
// Route attachments: which thread a chat route (one conversation on one channel) is bound to.
// route-attachments.jsonl holds one RouteAttachmentEvent per line, tagged by "event"
// ("attached" or "detached"); folding the lines in order gives the current attachments.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/workspace/event_head.h"
#include "core/workspace/ids.h"

namespace qb::workspace::threads::attachment {

// The address of one conversation. An absent actor or topic differs from an empty one.
struct RouteKey {
  std::string channel_kind;
  std::string channel_instance_id;
  std::string chat_id;
  std::optional<std::string> actor_id;
  std::optional<std::string> topic_id;

  friend bool operator==(const RouteKey&, const RouteKey&) = default;
};

struct RouteKeyHash {
  std::size_t operator()(const RouteKey& key) const noexcept;
};

// Hidden attachments bind a route to its thread but receive none of the thread's output.
enum class RouteVisibility : std::uint8_t { Visible, Hidden };

// The variants carry no default member initialisers: the union must be default-constructible
// while RouteAttachmentEvent is still incomplete.
struct RouteAttachmentEvent {
  struct Attached : EventHead {
    RouteKey route;
    WorkspaceId workspace_id;
    WorkspaceThreadId thread_id;
    RouteVisibility visibility;
    friend bool operator==(const Attached&, const Attached&) = default;
  };
  struct Detached : EventHead {
    RouteKey route;
    friend bool operator==(const Detached&, const Detached&) = default;
  };

  std::variant<Attached, Detached> kind;

  // A visible attachment with schema version 2, a new event id and the current time.
  static RouteAttachmentEvent attached(RouteKey route, WorkspaceId workspace_id,
                                       WorkspaceThreadId thread_id);
  // A detachment with schema version 2, a new event id and the current time.
  static RouteAttachmentEvent detached(RouteKey route);

  // One compact JSON object without line feed.
  std::string serialize() const;

  const RouteKey& route() const;

  friend bool operator==(const RouteAttachmentEvent&, const RouteAttachmentEvent&) = default;
};

// The current attachment of one route.
struct RouteAttachment {
  RouteKey route;
  WorkspaceId workspace_id;
  WorkspaceThreadId thread_id;
  std::string attached_at;  // the time of the record that attached it
  RouteVisibility visibility = RouteVisibility::Visible;

  // The attached record that restates this attachment: its time, a new event id, version 2.
  RouteAttachmentEvent to_event() const;

  friend bool operator==(const RouteAttachment&, const RouteAttachment&) = default;
};

using AttachmentMap = std::unordered_map<RouteKey, RouteAttachment, RouteKeyHash>;

// Folds one record: an attachment replaces the route's earlier one whole, a detachment removes
// it (if any).
void apply_event(AttachmentMap& attachments, const RouteAttachmentEvent& event);

// The record held by one line (without its line break), or the reader's error.
std::expected<RouteAttachmentEvent, json::ReadError> parse_route_attachment_line(
    std::string_view line);

}  // namespace qb::workspace::threads::attachment

template <>
struct qb::json::Describe<qb::workspace::threads::attachment::RouteKey> {
  using R = qb::workspace::threads::attachment::RouteKey;
  static constexpr std::string_view name = "RouteKey";
  static constexpr auto fields = std::tuple{
      field("channel_kind", &R::channel_kind),
      field("channel_instance_id", &R::channel_instance_id), field("chat_id", &R::chat_id),
      optional_field("actor_id", &R::actor_id), optional_field("topic_id", &R::topic_id)};
};

template <>
struct qb::json::Describe<qb::workspace::threads::attachment::RouteVisibility> {
  using V = qb::workspace::threads::attachment::RouteVisibility;
  static constexpr std::string_view name = "RouteVisibility";
  static constexpr std::array values{enum_value("visible", V::Visible),
                                     enum_value("hidden", V::Hidden)};
};

template <>
struct qb::json::Describe<qb::workspace::threads::attachment::RouteAttachmentEvent::Attached> {
  using R = qb::workspace::threads::attachment::RouteAttachmentEvent::Attached;
  static constexpr auto fields = std::tuple_cat(
      qb::workspace::event_head_fields<R>(),
      std::tuple{field("route", &R::route), field("workspace_id", &R::workspace_id),
                 field("thread_id", &R::thread_id), field("visibility", &R::visibility)});
};

template <>
struct qb::json::Describe<qb::workspace::threads::attachment::RouteAttachmentEvent::Detached> {
  using R = qb::workspace::threads::attachment::RouteAttachmentEvent::Detached;
  static constexpr auto fields =
      std::tuple_cat(qb::workspace::event_head_fields<R>(), std::tuple{field("route", &R::route)});
};

template <>
struct qb::json::Describe<qb::workspace::threads::attachment::RouteAttachmentEvent> {
  static constexpr std::string_view name = "RouteAttachmentEvent";
  static constexpr std::string_view tag = "event";
  static constexpr std::array variants{VariantName{"attached", "Attached"},
                                       VariantName{"detached", "Detached"}};
  static constexpr auto variant_member =
      &qb::workspace::threads::attachment::RouteAttachmentEvent::kind;
};
