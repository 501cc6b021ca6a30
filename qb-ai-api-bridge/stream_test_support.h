#pragma once

// Running the stream translator in tests: the four kinds with their fixture names, a translation
// of an upstream body cut into chunks, and a client's stream read back by the client kind's own
// decoder, folded into the answer a client makes of it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb-ai-api-bridge/completion/completion.h"
#include "qb-ai-api-bridge/sse/sse.h"
#include "qb-ai-api-bridge/stream_translator.h"
#include "qb-ai-api-bridge/testdata/support.h"
#include "qb-ai-api-bridge/translator/translator.h"

namespace qb::api_bridge::testing {

using testdata::Kind;
using testdata::kKinds;

// The client's bytes of an upstream body cut at `cuts`, and how the stream ended.
struct Outcome {
  std::string bytes;
  std::string error;
};

inline Outcome translate(neutral::ApiType upstream, neutral::ApiType client, std::string_view body,
                         const std::vector<std::size_t>& cuts,
                         StreamTranslatorOptions options = {}) {
  options.upstream = upstream;
  options.client = client;
  StreamTranslator translator(std::move(options));
  Outcome run;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(body.size());
  for (std::size_t to : ends) {
    auto pushed = translator.push(body.substr(from, to - from), run.bytes);
    from = to;
    if (!pushed) {
      run.error = pushed.error().message();
      return run;
    }
  }
  if (auto finished = translator.finish(run.bytes); !finished)
    run.error = finished.error().message();
  return run;
}

// The client's stream read back with the client kind's own decoder: what a client makes of it.
inline completion::CompletionSummary read_back(neutral::ApiType client, const std::string& bytes) {
  sse::SseReader reader;
  reader.push(bytes);
  neutral::StreamState state;
  std::vector<neutral::BridgeStreamEvent> events;
  for (;;) {
    auto step = reader.next();
    if (!step) {
      ADD_FAILURE() << "the client's stream does not read: " << step.error().message();
      break;
    }
    if (*step != sse::SseReader::Step::Event) break;
    auto decoded = translator::decode_stream_event(client, std::move(reader.data()), state);
    if (!decoded) {
      ADD_FAILURE() << "the client's decoder refuses an event: " << decoded.error().message();
      break;
    }
    events.insert(events.end(), decoded->begin(), decoded->end());
  }
  auto end = translator::end_upstream_stream(client, state);
  events.insert(events.end(), end.begin(), end.end());
  return completion::summarize_completion(events);
}
}  // namespace qb::api_bridge::testing
