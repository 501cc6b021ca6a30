// The stream translator over upstream stream bodies: every upstream kind's decoder and every
// client kind's encoder. The first byte chooses the upstream kind, the client kind and how the
// body is cut into chunks; the rest is the upstream body. Whole or in chunks, the client gets
// the same bytes and the stream ends the same way; what it gets reads back as events.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "qb-ai-api-bridge/sse/sse.h"
#include "qb-ai-api-bridge/stream_translator.h"

namespace {

using namespace qb;
using namespace qb::api_bridge;
using qb::api_bridge::neutral::ApiType;
using qb::api_bridge::sse::SseReader;

struct Result {
  std::string bytes;
  std::string error;
};

Result run(ApiType upstream, ApiType client, std::string_view body, std::size_t stride) {
  StreamTranslatorOptions options;
  options.upstream = upstream;
  options.client = client;
  StreamTranslator translator(options);
  Result out;
  for (std::size_t at = 0; at < body.size(); at += stride) {
    if (auto pushed = translator.push(body.substr(at, stride), out.bytes); !pushed) {
      out.error = pushed.error().message();
      return out;
    }
  }
  if (auto finished = translator.finish(out.bytes); !finished)
    out.error = finished.error().message();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto upstream = static_cast<ApiType>(data[0] & 0x03);
  const auto client = static_cast<ApiType>((data[0] >> 2) & 0x03);
  const std::size_t stride = 1 + (data[0] >> 4);
  const std::string_view body = fuzz::as_text(data + 1, size - 1);

  const Result whole = run(upstream, client, body, body.size() + 1);
  const Result split = run(upstream, client, body, stride);
  fuzz::check(whole.error == split.error, "the end does not depend on the chunks");
  fuzz::check(whole.bytes == split.bytes, "the client's bytes do not depend on the chunks");

  SseReader reader;
  reader.push(whole.bytes);
  for (;;) {
    auto step = reader.next();
    fuzz::check(step.has_value(), "the client's stream reads back");
    if (*step != SseReader::Step::Event) break;
  }
  return 0;
}
