// The Gemini readers of the translation library over bodies and stream chunks from outside. The
// first byte picks the reader: a client request (read, then written for a Gemini upstream), a
// whole upstream answer (read, then written for a Gemini client), or a stream whose chunks are
// the lines of the rest (each read on one stream state and written back as client chunks).
// Nothing throws; a refused body has its error kind; a stream closes each block once.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "fuzz/fuzz_support.h"
#include "qb-ai-api-bridge/gemini_generate_content/request.h"
#include "qb-ai-api-bridge/gemini_generate_content/response.h"
#include "qb-ai-api-bridge/gemini_generate_content/stream.h"

namespace {

using namespace qb;
using namespace qb::api_bridge;
using qb::api_bridge::neutral::ContentBlockStop;
using qb::api_bridge::neutral::StreamState;
namespace gemini = qb::api_bridge::gemini_generate_content;

void request(const json::Json& body) {
  auto decoded = gemini::request::decode_request(body);
  if (!decoded) {
    fuzz::check(decoded.error().message().starts_with("invalid request: "),
                "a refused request is an invalid request");
    return;
  }
  fuzz::check(decoded->raw_body == body, "the received body is kept");
  const json::Json encoded = gemini::request::encode_request(*decoded);
  fuzz::check(encoded.contains("contents"), "an encoded request has contents");
  (void)json::to_compact(encoded);
}

void response(const json::Json& body) {
  auto events = gemini::response::decode_response(body);
  if (!events) {
    fuzz::check(events.error().message().starts_with("invalid response: "),
                "a refused response is an invalid response");
    return;
  }
  fuzz::check(events->size() >= 2, "an answer has its framing events");
  (void)json::to_compact(gemini::response::encode_response(*events));
}

void stream_chunks(std::string_view text) {
  StreamState upstream;
  StreamState client;
  std::set<std::uint64_t> stopped;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto chunk = json::parse(line);
    if (!chunk) continue;
    auto events = gemini::stream::decode_stream_event(*chunk, upstream);
    if (!events) continue;
    for (const auto& event : *events) {
      if (const auto* stop = std::get_if<ContentBlockStop>(&event)) {
        fuzz::check(stopped.insert(stop->index).second, "a block is closed once");
      }
    }
    for (const auto& frame : gemini::stream::encode_events(*events, client)) {
      (void)json::to_compact(frame.data);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 3 == 2) {
    stream_chunks(rest);
    return 0;
  }
  auto body = json::parse(rest);
  if (!body) return 0;
  if (data[0] % 3 == 0) {
    request(*body);
  } else {
    response(*body);
  }
  return 0;
}
