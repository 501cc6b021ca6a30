/*
 * Makes the head of a new event record: schema version 1, a prefixed random id and the current UTC
 * time as fixed-width text.
 */
#include "core/workspace/event_head.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/workspace/ids.h"

namespace qb::workspace {

std::string new_event_id() {
  return "evt_" + detail::uuid_v4_simple();
}

std::string now_rfc3339() {
  using namespace std::chrono;
  // Flooring drops the rest of the millisecond: 7.0899 s is written as 07.089.
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  // What remains after midnight UTC, split into hours, minutes, seconds and milliseconds.
  const hh_mm_ss<milliseconds> time{now - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

EventHead new_event_head() {
  return EventHead{1, new_event_id(), now_rfc3339()};
}

}  // namespace qb::workspace
