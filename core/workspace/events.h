#pragma once
// WorkspaceEvent: one line of workspaces.jsonl. A workspace is registered (with its directory,
// name and whether it is the general workspace) or archived. The line is one compact JSON object
// tagged by "event" ("registered" or "archived"); the tag may stand anywhere when read.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/record.h"
#include "core/json/record_extras.h"
#include "core/workspace/event_head.h"
#include "core/workspace/ids.h"

namespace qb::workspace {

// The variants carry no default member initialisers: the union must be default-constructible
// while WorkspaceEvent is still incomplete.
struct WorkspaceEvent {
  struct Registered : EventHead {
    WorkspaceId workspace_id;
    std::filesystem::path cwd;  // any bytes; written only when they are valid UTF-8
    std::string name;
    bool is_general;

    friend bool operator==(const Registered&, const Registered&) = default;
  };
  struct Archived : EventHead {
    WorkspaceId workspace_id;

    friend bool operator==(const Archived&, const Archived&) = default;
  };

  std::variant<Registered, Archived> kind;

  // A Registered event with schema version 1, a new event id and the current time.
  static WorkspaceEvent registered(WorkspaceId workspace_id, std::filesystem::path cwd,
                                   std::string name, bool is_general);

  // One compact JSON object without line feed, or "path contains invalid UTF-8 characters" when
  // the cwd of a Registered event is not valid UTF-8.
  std::expected<std::string, std::string> serialize() const;
  // The event held by the text of one line, or the reader's error text.
  static std::expected<WorkspaceEvent, std::string> deserialize(std::string_view line);

  const EventHead& head() const;
  const WorkspaceId& workspace_id() const;

  friend bool operator==(const WorkspaceEvent&, const WorkspaceEvent&) = default;
};

}  // namespace qb::workspace

template <>
struct qb::json::Describe<qb::workspace::WorkspaceEvent::Registered> {
  using R = qb::workspace::WorkspaceEvent::Registered;
  static constexpr auto fields =
      std::tuple_cat(qb::workspace::event_head_fields<R>(),
                     std::tuple{field("workspace_id", &R::workspace_id), field("cwd", &R::cwd),
                                field("name", &R::name), field("is_general", &R::is_general)});
};

template <>
struct qb::json::Describe<qb::workspace::WorkspaceEvent::Archived> {
  using R = qb::workspace::WorkspaceEvent::Archived;
  static constexpr auto fields = std::tuple_cat(
      qb::workspace::event_head_fields<R>(), std::tuple{field("workspace_id", &R::workspace_id)});
};

template <>
struct qb::json::Describe<qb::workspace::WorkspaceEvent> {
  static constexpr std::string_view name = "WorkspaceEvent";
  static constexpr std::string_view tag = "event";
  static constexpr std::array variants{VariantName{"registered", "Registered"},
                                       VariantName{"archived", "Archived"}};
  static constexpr auto variant_member = &qb::workspace::WorkspaceEvent::kind;
};
