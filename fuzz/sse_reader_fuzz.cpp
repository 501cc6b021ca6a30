// The server-sent event reader over upstream stream bodies. The first byte chooses how the body
// is cut into chunks and the event size limit, the rest is the body. Read whole and read in
// chunks, the body gives the same events and the same end, whether each event's data is taken
// out or left to lend its room to the next; each event's data is what the program's bounded
// parser makes of it; each event framed again reads back as itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "fuzz/fuzz_support.h"
#include "qb-ai-api-bridge/sse/sse.h"

namespace {

using namespace qb;
using namespace qb::api_bridge;
using qb::api_bridge::neutral::BridgeSseEvent;
using qb::api_bridge::sse::kMaxSseEventBytes;
using qb::api_bridge::sse::sse_frame;
using qb::api_bridge::sse::SseReader;

struct Read {
  std::vector<std::pair<std::string, json::Json>> events;
  std::string end;
};

// With `take`, each event's data is moved out of the reader; without, the reader's value stays
// and lends its room to the next event's.
Read read(std::string_view body, std::size_t stride, std::size_t limit, bool take = true) {
  SseReader reader(limit);
  Read out;
  for (std::size_t at = 0; at < body.size() || at == 0; at += stride) {
    reader.push(body.substr(at, stride));
    for (;;) {
      auto step = reader.next();
      if (!step) {
        out.end = step.error().message();
        return out;
      }
      if (*step == SseReader::Step::Done) {
        out.end = "done";
        return out;
      }
      if (*step == SseReader::Step::NeedMore) break;
      if (take) {
        out.events.emplace_back(std::string(reader.event_name()), std::move(reader.data()));
      } else {
        out.events.emplace_back(std::string(reader.event_name()), reader.data());
      }
    }
    if (body.empty()) break;
  }
  out.end = "more";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t stride = 1 + (data[0] & 0x0F);
  const std::size_t limit = (data[0] & 0x80) != 0 ? 64 : kMaxSseEventBytes;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);

  const Read whole = read(body, body.size() + 1, limit);
  const Read split = read(body, stride, limit, false);
  fuzz::check(whole.end == split.end, "the end does not depend on the chunks");
  fuzz::check(whole.events == split.events,
              "the events depend neither on the chunks nor on the events before");
  for (std::size_t i = 0; i < whole.events.size(); ++i)
    fuzz::check(
        json::to_compact(whole.events[i].second) == json::to_compact(split.events[i].second),
        "reused values keep the members in their order");

  std::string framed;
  for (const auto& [name, value] : whole.events) {
    fuzz::check(json::nesting_depth(value) < json::kMaxDepth, "nesting is bounded");
    auto again = json::parse(json::to_compact(value));
    fuzz::check(again.has_value() && *again == value, "event data is valid JSON");
    sse_frame(BridgeSseEvent{name.empty() ? std::nullopt : std::optional(name), value}, framed);
  }
  // Names with line breaks cannot come out of the reader, so every frame reads back.
  const Read back = read(framed, framed.size() + 1, kMaxSseEventBytes);
  fuzz::check(back.events.size() == whole.events.size(), "framed events read back");
  for (std::size_t i = 0; i < back.events.size(); ++i)
    fuzz::check(back.events[i].second == whole.events[i].second, "framed data reads back");
  return 0;
}
