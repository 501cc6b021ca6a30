#pragma once
// The four model API kinds of the translation library behind one switch, for the translation
// benchmarks: request decoders and encoders, and the stream decoders and encoders of each kind.
// Failures end the program: a benchmark input that does not translate is a broken benchmark.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "qb-ai-api-bridge/anthropic_messages_request.h"
#include "qb-ai-api-bridge/anthropic_messages_stream.h"
#include "qb-ai-api-bridge/anthropic_messages_stream_decode.h"
#include "qb-ai-api-bridge/gemini_generate_content_request.h"
#include "qb-ai-api-bridge/gemini_generate_content_stream.h"
#include "qb-ai-api-bridge/neutral.h"
#include "qb-ai-api-bridge/openai_chat_request.h"
#include "qb-ai-api-bridge/openai_chat_stream.h"
#include "qb-ai-api-bridge/openai_responses.h"
#include "qb-ai-api-bridge/openai_responses_encode.h"
#include "qb-ai-api-bridge/openai_responses_stream.h"
#include "qb-ai-api-bridge/openai_responses_stream_decode.h"
#include "qb-ai-api-bridge/request.h"
#include "qb-ai-api-bridge/stream.h"

namespace qb::bench::translation {

using api_bridge::ApiType;
using api_bridge::BridgeRequest;
using api_bridge::BridgeSseEvent;
using api_bridge::BridgeStreamEvent;
using api_bridge::Json;
using api_bridge::StreamState;

inline constexpr ApiType kKinds[] = {ApiType::OpenAiChat, ApiType::OpenAiResponses,
                                     ApiType::Anthropic, ApiType::Gemini};

template <class T, class E>
T must(std::expected<T, E> value, std::string_view what) {
  if (!value) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 value.error().message().c_str());
    std::exit(1);
  }
  return std::move(*value);
}

inline BridgeRequest decode_request(ApiType kind, Json body) {
  namespace ab = api_bridge;
  switch (kind) {
    case ApiType::OpenAiChat:
      return must(ab::openai_chat::request::decode_request(std::move(body)), "chat decode");
    case ApiType::OpenAiResponses:
      return must(ab::openai_responses::request::decode_request(std::move(body)),
                  "responses decode");
    case ApiType::Anthropic:
      return must(ab::anthropic_messages::request::decode_request(std::move(body)),
                  "anthropic decode");
    case ApiType::Gemini:
      return must(ab::gemini_generate_content::request::decode_request(std::move(body)),
                  "gemini decode");
  }
  std::abort();
}

inline Json encode_request(ApiType kind, const BridgeRequest& request) {
  namespace ab = api_bridge;
  switch (kind) {
    case ApiType::OpenAiChat:
      return must(ab::openai_chat::request::encode_request(request), "chat encode");
    case ApiType::OpenAiResponses:
      return must(ab::openai_responses::request::encode_request(request), "responses encode");
    case ApiType::Anthropic:
      return must(ab::anthropic_messages::request::encode_request(request), "anthropic encode");
    case ApiType::Gemini:
      return ab::gemini_generate_content::request::encode_request(request);
  }
  std::abort();
}

// The neutral events of one upstream event of `kind`, appended to `out`.
inline void decode_stream_event(ApiType kind, Json& event, StreamState& state,
                                std::vector<BridgeStreamEvent>& out) {
  namespace ab = api_bridge;
  std::expected<std::vector<BridgeStreamEvent>, api_bridge::BridgeError> events =
      std::vector<BridgeStreamEvent>{};
  switch (kind) {
    case ApiType::OpenAiChat:
      events = ab::openai_chat::stream::decode_stream_event(std::move(event), state);
      break;
    case ApiType::OpenAiResponses:
      events = ab::openai_responses::stream::decode_stream_event(event, state);
      break;
    case ApiType::Anthropic:
      events = ab::anthropic_messages::stream::decode_stream_event(event, state);
      break;
    case ApiType::Gemini:
      events = ab::gemini_generate_content::stream::decode_stream_event(event, state);
      break;
  }
  auto decoded = must(std::move(events), "stream decode");
  if (out.empty()) {
    out = std::move(decoded);
  } else {
    for (auto& e : decoded) out.push_back(std::move(e));
  }
}

// The end step of an upstream stream of `kind` (only chat has one).
inline void end_of_stream(ApiType kind, StreamState& state, std::vector<BridgeStreamEvent>& out) {
  if (kind != ApiType::OpenAiChat) return;
  for (auto& e : api_bridge::openai_chat::stream::end_of_stream(state)) out.push_back(std::move(e));
}

// The client frames of `events` in `kind`.
inline std::vector<BridgeSseEvent> encode_events(ApiType kind,
                                                 const std::vector<BridgeStreamEvent>& events,
                                                 StreamState& state) {
  namespace ab = api_bridge;
  switch (kind) {
    case ApiType::OpenAiChat:
      return ab::openai_chat::stream::encode_events(state, events);
    case ApiType::OpenAiResponses:
      return ab::openai_responses::stream::encode_events(events, state);
    case ApiType::Anthropic:
      return must(ab::anthropic_messages::stream::encode_events(events, state), "anthropic frames");
    case ApiType::Gemini:
      return ab::gemini_generate_content::stream::encode_events(events, state);
  }
  std::abort();
}

// Short names for the report lines.
inline std::string_view short_name(ApiType kind) {
  switch (kind) {
    case ApiType::OpenAiChat:
      return "chat";
    case ApiType::OpenAiResponses:
      return "responses";
    case ApiType::Anthropic:
      return "anthropic";
    case ApiType::Gemini:
      return "gemini";
  }
  return "?";
}

}  // namespace qb::bench::translation
