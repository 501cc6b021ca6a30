/*
 * Drives one stream from upstream bytes to client bytes. push and finish both lead into translate,
 * which turns a batch of neutral events into frames, and end_step closes the stream through the
 * same path. The ended_ flag is shared by all of them and is never reset, so an object serves a
 * single stream.
 */
#include "qb-ai-api-bridge/stream_translator.h"

#include <utility>
#include <variant>
#include <vector>

#include "qb-ai-api-bridge/client_events.h"
#include "qb-ai-api-bridge/translator/translator.h"

namespace qb::api_bridge {

using json::Json;
using neutral::ApiType;
using neutral::BridgeSseEvent;
using neutral::BridgeStreamEvent;
using sse::SseReader;

StreamTranslator::StreamTranslator(StreamTranslatorOptions options)
    : options_(std::move(options)), reader_(options_.max_event_bytes) {}

std::expected<void, StreamError> StreamTranslator::push(std::string_view chunk, std::string& out) {
  // Also succeeds after a failure, so an error is returned only once.
  if (ended_) return {};
  reader_.push(chunk);
  for (;;) {
    auto step = reader_.next();
    if (!step) return fail(step.error().message());
    if (*step == SseReader::Step::NeedMore) return {};
    if (*step == SseReader::Step::Done) return end_step(out);
    Json& event = reader_.data();
    if (options_.upstream == ApiType::OpenAiChat && options_.fixups != nullptr)
      options_.fixups->fix_upstream_event(event);
    auto events =
        translator::decode_stream_event(options_.upstream, std::move(event), decode_state_);
    if (!events) return fail(events.error().message());
    if (auto done = translate(*events, out); !done) return done;
  }
}

std::expected<void, StreamError> StreamTranslator::finish(std::string& out) {
  if (ended_) return {};
  return end_step(out);
}

std::expected<void, StreamError> StreamTranslator::end_step(std::string& out) {
  // Set before the work, so the end step cannot run twice even if it fails.
  ended_ = true;
  std::vector<BridgeStreamEvent> events =
      translator::end_upstream_stream(options_.upstream, decode_state_);
  // On failure the client's end marker is not written.
  if (auto done = translate(events, out); !done) return done;
  end_client_stream(options_.client, out);
  return {};
}

std::expected<void, StreamError> StreamTranslator::translate(std::vector<BridgeStreamEvent>& events,
                                                             std::string& out) {
  // Runs on empty batches too.
  if (options_.fixups != nullptr) options_.fixups->fix_stream_events(events);
  prepare_client_events(events, options_.model_override, options_.client);
  // Checked after the steps above, which may change the list.
  if (events.empty()) return {};
  auto frames = translator::encode_stream_events(options_.client, events, encode_state_);
  if (!frames) return fail(frames.error().message());
  // Encoding has succeeded for the whole batch by now, so a failed batch adds no bytes.
  for (const BridgeSseEvent& frame : *frames) sse::sse_frame(frame, out);
  return {};
}

std::expected<void, StreamError> StreamTranslator::fail(std::string text) {
  ended_ = true;
  return std::unexpected(StreamError{std::move(text)});
}

}  // namespace qb::api_bridge
