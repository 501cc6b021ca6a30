/*
 * Turns one stored line into a ThreadEvent, or into the JSON reader's error.
 */
#include "core/workspace/threads/event_line.h"

#include "core/json/record.h"

namespace qb::workspace::threads {

std::expected<ThreadEvent, json::ReadError> parse_thread_event_line(std::string_view line) {
  return json::read_record<ThreadEvent>(line);
}

}  // namespace qb::workspace::threads
