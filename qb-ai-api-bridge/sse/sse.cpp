#include "qb-ai-api-bridge/sse/sse.h"

#include <cstdint>
#include <cstring>

#include "core/text/unicode.h"

namespace qb::api_bridge::sse {
namespace {

using json::Json;
using neutral::BridgeSseEvent;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

std::string_view skip_blanks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  return text.substr(i);
}

bool is_done_marker(std::string_view data) {
  // The only data that is not JSON; "[DONE]" with white space around it.
  if (data.size() > 64) return false;
  auto is_ws = [](char c) { return is_blank(c) || c == '\n' || c == '\r'; };
  while (!data.empty() && is_ws(data.front())) data.remove_prefix(1);
  while (!data.empty() && is_ws(data.back())) data.remove_suffix(1);
  return data == "[DONE]";
}

bool all_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void SseReader::push(std::string_view chunk) {
  if (done_ || failed_) return;
  if (consumed_ > 0) {
    // Only the unfinished line is left: moving it to the front keeps the buffer from growing.
    pending_.erase(0, consumed_);
    consumed_ = 0;
  }
  pending_.append(chunk);
}

std::expected<SseReader::Step, SseError> SseReader::next() {
  if (failed_) return std::unexpected(*failed_);
  if (done_) return Step::Done;
  if (event_returned_) {
    event_returned_ = false;
    reset_event();
  }
  const char* base = pending_.data();
  const std::size_t size = pending_.size();
  for (;;) {
    std::size_t start = consumed_;
    if (skip_lf_ && start < size) {
      skip_lf_ = false;
      // Counted with its "\r" already.
      if (base[start] == '\n') consumed_ = ++start;
    }
    const void* lf = start < size ? std::memchr(base + start, '\n', size - start) : nullptr;
    const std::size_t lf_at = lf != nullptr ? static_cast<const char*>(lf) - base : size;
    const void* cr = std::memchr(base + start, '\r', lf_at - start);
    std::size_t end = 0;
    std::size_t ending = 1;
    if (cr != nullptr) {
      end = static_cast<const char*>(cr) - base;
      if (end + 1 < size) {
        if (base[end + 1] == '\n') ending = 2;
      } else {
        skip_lf_ = true;  // the "\n" of a "\r\n" may come with the next chunk
      }
    } else if (lf != nullptr) {
      end = lf_at;
    } else {
      if (event_bytes_ + (size - start) > max_event_bytes_) return fail_too_large();
      // The next push moves the pending bytes: data still seen in place is copied first.
      if (data_lines_ == 1) joined_.assign(data_);
      data_ = joined_;
      return Step::NeedMore;
    }
    consumed_ = end + ending;
    // A line end counts one byte, however it is written and split.
    event_bytes_ += end - start + 1;
    if (event_bytes_ > max_event_bytes_) return fail_too_large();
    if (!take_line(std::string_view(base + start, end - start))) continue;
    event_bytes_ = 0;
    if (data_.empty()) {
      reset_event();
      continue;
    }
    return dispatch();
  }
}

void SseReader::reset_event() {
  name_.clear();
  joined_.clear();
  data_ = {};
  data_lines_ = 0;
}

bool SseReader::take_line(std::string_view line) {
  if (line.empty()) return true;
  if (line.starts_with("data:")) {
    const std::string_view piece = skip_blanks(line.substr(5));
    // One data line (the usual case) is read where it stands; more are joined in joined_.
    if (data_lines_ == 0) {
      data_ = piece;
    } else {
      if (data_lines_ == 1) joined_.assign(data_);
      joined_.push_back('\n');
      joined_.append(piece);
      data_ = joined_;
    }
    ++data_lines_;
  } else if (line.starts_with("event:")) {
    name_.assign(skip_blanks(line.substr(6)));
  }
  return false;
}

std::expected<SseReader::Step, SseError> SseReader::dispatch() {
  event_returned_ = true;
  std::string_view text = data_;
  if (!all_ascii(text) && !text::is_valid_utf8(text)) {
    lossy_ = text::to_utf8_lossy(text);
    text = lossy_;
  }
  if (is_done_marker(text)) {
    done_ = true;
    return Step::Done;
  }
  // The last event's value lends its room to this one's.
  auto parsed = reader_.parse_into(text, value_);
  if (!parsed) {
    return fail(SseError{SseError::Kind::InvalidJson,
                         "upstream sent invalid SSE JSON: " + parsed.error().message()});
  }
  return Step::Event;
}

std::expected<SseReader::Step, SseError> SseReader::fail_too_large() {
  return fail(SseError{SseError::Kind::TooLarge, "upstream SSE event exceeds " +
                                                     std::to_string(max_event_bytes_) + " bytes"});
}

std::expected<SseReader::Step, SseError> SseReader::fail(SseError error) {
  failed_ = error;
  pending_.clear();
  pending_.shrink_to_fit();
  return std::unexpected(std::move(error));
}

void sse_frame(const BridgeSseEvent& event, std::string& out) {
  const std::string* name = event.event ? &*event.event : nullptr;
  if (name == nullptr) {
    if (const Json* type = json::find_member(event.data, "type"); type && type->is_string())
      name = type->get_ptr<const std::string*>();
  }
  if (name != nullptr) out.append("event: ").append(*name).push_back('\n');
  out.append("data: ");
  json::append_compact(out, event.data);
  out.append("\n\n");
}

}  // namespace qb::api_bridge::sse
