#include "core/workspace/threads/event_line.h"

#include <array>
#include <utility>

#include "core/json/record.h"

namespace qb::workspace::threads {

std::string thread_event_line_message(std::string message) {
  // Elements 0-4 (the head and the workspace) or 0-5 (and the parent) were read; the preview slug
  // and the host binding are missing, the first may be, the second may not.
  static constexpr std::string_view kExpected =
      ", expected struct variant ThreadEvent::Created with 8 elements";
  static constexpr std::array<std::string_view, 2> kEarly = {"invalid length 5",
                                                             "invalid length 6"};
  for (std::string_view early : kEarly) {
    if (message.size() == early.size() + kExpected.size() && message.starts_with(early) &&
        message.ends_with(kExpected)) {
      return "invalid length 7" + std::string(kExpected);
    }
  }
  return message;
}

std::expected<ThreadEvent, json::ReadError> parse_thread_event_line(std::string_view line) {
  auto event = json::read_record<ThreadEvent>(line);
  if (!event) {
    event.error().message = thread_event_line_message(std::move(event.error().message));
  }
  return event;
}

}  // namespace qb::workspace::threads
