#pragma once

// Server-sent events: reading an upstream event stream and writing our own events.
//
// SseReader is fed the upstream body in chunks of any split and hands out its events one at a
// time, each with its name and its data parsed as JSON. Lines end at "\r\n", "\n" or "\r" (a
// "\r\n" split between two chunks is one line end); a blank line ends an event. Of an event's
// lines only "data:" (the rest after it, leading white space removed; several data lines are
// joined with "\n") and "event:" count; comments, "id:", "retry:" and other fields are skipped.
// An event without data, or with only empty data, is skipped. Data that is "[DONE]" (white space
// around it allowed) ends the stream: nothing after it is read. Data that is not valid UTF-8 has
// its invalid sequences replaced by U+FFFD before it is parsed. An event still open when the
// upstream ends is dropped.
//
// The reader keeps its buffers (pending bytes, data, name, the JSON reader's nodes) between
// events, so reading allocates only the JSON values it returns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/json/document_reader.h"
#include "core/json/json.h"
#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::sse {

// The largest upstream event accepted: every byte of its lines counts, each line end as one.
inline constexpr std::size_t kMaxSseEventBytes = std::size_t{64} * 1024 * 1024;

class SseError {
 public:
  enum class Kind : std::uint8_t {
    InvalidJson,  // "upstream sent invalid SSE JSON: " and the parser's message
    TooLarge,     // "upstream SSE event exceeds N bytes"
  };
  SseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  const std::string& chained() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};
static_assert(errors::Error<SseError>);

class SseReader {
 public:
  enum class Step : std::uint8_t {
    NeedMore,  // no complete event in what was pushed so far
    Event,     // event_name() and data() hold the next event
    Done,      // the "[DONE]" marker came: the stream is over
  };

  explicit SseReader(std::size_t max_event_bytes = kMaxSseEventBytes)
      : max_event_bytes_(max_event_bytes) {}

  // Adds the next chunk of the upstream body. Once the reader is done or failed, chunks are
  // ignored.
  void push(std::string_view chunk);

  // The next event of what was pushed. After Done or an error every later call repeats it.
  std::expected<Step, SseError> next();

  // The current event's name ("" when it had no "event:" line) and its data. Valid until the
  // next call of next(); the data may be moved out.
  std::string_view event_name() const { return name_; }
  json::Json& data() { return value_; }

 private:
  // Handles one complete line of the current event; true when it ended the event.
  bool take_line(std::string_view line);
  void reset_event();
  std::expected<Step, SseError> dispatch();
  std::expected<Step, SseError> fail_too_large();
  std::expected<Step, SseError> fail(SseError error);

  std::size_t max_event_bytes_;
  std::string pending_;          // bytes pushed and not yet consumed
  std::size_t consumed_ = 0;     // bytes of pending_ already consumed (complete lines)
  bool skip_lf_ = false;         // the last line ended at "\r": a "\n" right after it belongs to it
  std::size_t event_bytes_ = 0;  // bytes of the current event's complete lines
  std::string joined_;           // the current event's data lines, joined, once there are several
  std::string_view data_;        // the current event's data: one line in pending_, or joined_
  std::size_t data_lines_ = 0;
  bool event_returned_ = false;  // the current event was handed out
  std::string name_;
  std::string lossy_;  // the data with invalid UTF-8 replaced, when it had any
  json::DocumentReader reader_;
  json::Json value_;
  bool done_ = false;
  std::optional<SseError> failed_;
};

// Appends the frame of one outgoing event to `out`: "event: " and the name and "\n" when the
// event has a name, or else when its data is an object whose "type" is a text (that text is the
// name); then "data: ", the data as compact JSON, and "\n\n". No id, retry or comment lines.
void sse_frame(const neutral::BridgeSseEvent& event, std::string& out);

}  // namespace qb::api_bridge::sse
