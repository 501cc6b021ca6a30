#pragma once
// Reading one line of workspace-threads.jsonl as a ThreadEvent, with the reader's messages. The
// line storage wraps a refused line with the file and the line number.

#include <expected>
#include <string_view>

#include "core/json/reader.h"
#include "core/workspace/threads/events.h"

namespace qb::workspace::threads {

// The event held by one line (without its line break), or the reader's error.
std::expected<ThreadEvent, json::ReadError> parse_thread_event_line(std::string_view line);

}  // namespace qb::workspace::threads
