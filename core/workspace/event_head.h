#pragma once
// The head shared by every record of the workspace, thread and route attachment logs: the layout
// version, a unique event id and the moment the event was made. Constructors of event records
// fill it with new_event_head(); readers take any text for the id and the time.

#include <cstdint>
#include <string>
#include <tuple>

#include "core/json/record.h"

namespace qb::workspace {

// "evt_" followed by the 32 lower-case hexadecimal digits of a new random version-4 UUID.
std::string new_event_id();

// The current UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ (milliseconds cut off, not rounded).
std::string now_rfc3339();

struct EventHead {
  std::uint8_t schema_version = 0;
  std::string event_id;
  std::string occurred_at;

  friend bool operator==(const EventHead&, const EventHead&) = default;
};

// Schema version 1, a new event id and the current time.
EventHead new_event_head();

// The record fields of the head, first in every event variant that derives from EventHead.
template <class T>
constexpr auto event_head_fields() {
  return std::tuple{json::field("schema_version", &T::schema_version),
                    json::field("event_id", &T::event_id),
                    json::field("occurred_at", &T::occurred_at)};
}

}  // namespace qb::workspace
