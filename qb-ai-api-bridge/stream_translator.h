#pragma once

// An upstream's event stream carried to a client in the client's API kind, bytes to bytes.
//
// Each upstream chunk (of any split) is read with SseReader; each complete event's data is
// decoded by the upstream kind's decoder into neutral events, the provider rules' fix-ups run,
// the model override and the client kind's needs are applied, the client kind's encoder makes
// the frames and each frame's bytes are appended to the caller's buffer. Upstream events that
// have no neutral form (Raw) are not passed on: they are of the upstream's kind and numbering. The
// two sides keep separate stream states: what the upstream decoder remembers (its block indexes,
// its calls) never stands for what the client has been sent.
//
// The stream ends at the upstream's "[DONE]", at the end of the upstream body (finish) or at
// the first error. At a normal end the upstream decoder's end step runs (a chat upstream that
// sent no usage chunk still gives its Done) and a chat client gets "data: [DONE]" last; no
// other kind ends with it. An error ends the stream without more bytes: the caller reports it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/sse/sse.h"

namespace qb::api_bridge {

// What the provider rules of the call change in a stream (providers/compat_stream.h gives the
// rules of a ProviderCompat). Their memory of the stream lives in the implementation.
class StreamFixups {
 public:
  virtual ~StreamFixups() = default;
  // An upstream chat chunk, before it is decoded (chat upstreams only).
  virtual void fix_upstream_event(json::Json& event) = 0;
  // The neutral events of one upstream event, or of the end step, before they are encoded.
  virtual void fix_stream_events(std::vector<neutral::BridgeStreamEvent>& events) = 0;
};

// The failure of a stream: the text the caller reports and records.
struct StreamError {
  std::string text;
  const std::string& message() const { return text; }
  const std::string& chained() const { return text; }
};
static_assert(errors::Error<StreamError>);

struct StreamTranslatorOptions {
  neutral::ApiType upstream = neutral::ApiType::OpenAiResponses;
  neutral::ApiType client = neutral::ApiType::OpenAiResponses;
  // The model the client sees in the answer's start, in place of the upstream's.
  std::optional<std::string> model_override;
  // The provider rules of the call; not owned, may be null.
  StreamFixups* fixups = nullptr;
  std::size_t max_event_bytes = sse::kMaxSseEventBytes;
};

class StreamTranslator {
 public:
  explicit StreamTranslator(StreamTranslatorOptions options);

  // Reads one upstream chunk and appends the client's bytes of every event it completes. Once
  // the stream has ended, chunks are ignored.
  std::expected<void, StreamError> push(std::string_view chunk, std::string& out);

  // The upstream body ended: an event still incomplete is dropped and the end step runs (once;
  // nothing happens when the stream had already ended).
  std::expected<void, StreamError> finish(std::string& out);

  bool ended() const { return ended_; }

 private:
  std::expected<void, StreamError> translate(std::vector<neutral::BridgeStreamEvent>& events,
                                             std::string& out);
  std::expected<void, StreamError> end_step(std::string& out);
  std::expected<void, StreamError> fail(std::string text);

  StreamTranslatorOptions options_;
  sse::SseReader reader_;
  neutral::StreamState decode_state_;  // the upstream decoder's
  neutral::StreamState encode_state_;  // the client encoder's
  bool ended_ = false;
};

}  // namespace qb::api_bridge
