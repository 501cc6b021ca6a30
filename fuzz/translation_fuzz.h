#pragma once

// Shared body of the translation library's fuzz programs: one program per API kind for client
// request bodies, one per kind for upstream answers (whole bodies and streams).
//
// A request body is parsed and decoded; a decoded request is written as the upstream body of
// every kind. An answer input's first byte picks whole or streamed and the chunk size; a whole
// body goes to the kind's answer decoder, a stream through the event reader and the kind's stream
// decoder twice: pushed whole and pushed in chunks, which must give the same events. The events
// then go through every kind's client encoder and the fold of a whole answer. Nothing may throw
// or crash; refusals carry their kind's prefix.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "fuzz/fuzz_support.h"
#include "qb-ai-api-bridge/anthropic_messages_blocks.h"
#include "qb-ai-api-bridge/anthropic_messages_request.h"
#include "qb-ai-api-bridge/anthropic_messages_stream.h"
#include "qb-ai-api-bridge/anthropic_messages_stream_decode.h"
#include "qb-ai-api-bridge/collect.h"
#include "qb-ai-api-bridge/gemini_generate_content_request.h"
#include "qb-ai-api-bridge/gemini_generate_content_response.h"
#include "qb-ai-api-bridge/gemini_generate_content_stream.h"
#include "qb-ai-api-bridge/neutral.h"
#include "qb-ai-api-bridge/openai_chat_request.h"
#include "qb-ai-api-bridge/openai_chat_response.h"
#include "qb-ai-api-bridge/openai_chat_stream.h"
#include "qb-ai-api-bridge/openai_responses.h"
#include "qb-ai-api-bridge/openai_responses_encode.h"
#include "qb-ai-api-bridge/openai_responses_response.h"
#include "qb-ai-api-bridge/openai_responses_stream.h"
#include "qb-ai-api-bridge/openai_responses_stream_decode.h"
#include "qb-ai-api-bridge/request.h"
#include "qb-ai-api-bridge/sse.h"
#include "qb-ai-api-bridge/stream.h"

namespace qb::fuzz::translation {

using api_bridge::ApiType;
using api_bridge::BridgeError;
using api_bridge::BridgeRequest;
using api_bridge::BridgeSseEvent;
using api_bridge::BridgeStreamEvent;
using api_bridge::Json;
using api_bridge::StreamState;
using Events = std::vector<BridgeStreamEvent>;

inline constexpr ApiType kKinds[] = {ApiType::OpenAiChat, ApiType::OpenAiResponses,
                                     ApiType::Anthropic, ApiType::Gemini};

inline void check_refusal(const BridgeError& error, std::string_view prefix) {
  check(error.message().starts_with(prefix), "a refusal carries its kind's prefix");
}

inline std::expected<BridgeRequest, BridgeError> decode_request(ApiType kind, Json body) {
  namespace ab = api_bridge;
  switch (kind) {
    case ApiType::OpenAiChat:
      return ab::openai_chat::request::decode_request(std::move(body));
    case ApiType::OpenAiResponses:
      return ab::openai_responses::request::decode_request(std::move(body));
    case ApiType::Anthropic:
      return ab::anthropic_messages::request::decode_request(std::move(body));
    case ApiType::Gemini:
      return ab::gemini_generate_content::request::decode_request(std::move(body));
  }
  return std::unexpected(BridgeError(BridgeError::Kind::UnsupportedProtocol, "kind"));
}

inline std::expected<Json, BridgeError> encode_request(ApiType kind, const BridgeRequest& request) {
  namespace ab = api_bridge;
  switch (kind) {
    case ApiType::OpenAiChat:
      return ab::openai_chat::request::encode_request(request);
    case ApiType::OpenAiResponses:
      return ab::openai_responses::request::encode_request(request);
    case ApiType::Anthropic:
      return ab::anthropic_messages::request::encode_request(request);
    case ApiType::Gemini:
      return ab::gemini_generate_content::request::encode_request(request);
  }
  return std::unexpected(BridgeError(BridgeError::Kind::UnsupportedProtocol, "kind"));
}

// A client body of `kind`: decoded, then written for every upstream kind.
inline void run_request(ApiType kind, std::string_view text) {
  auto body = json::parse(text);
  if (!body) return;
  auto request = decode_request(kind, std::move(*body));
  if (!request) {
    check_refusal(request.error(), "invalid request: ");
    return;
  }
  for (ApiType to : kKinds) {
    auto upstream = encode_request(to, *request);
    if (upstream) {
      (void)json::to_compact(*upstream);
    } else {
      check(!upstream.error().message().empty(), "a refused encoding says why");
    }
  }
}

inline std::expected<Events, BridgeError> decode_response(ApiType kind, Json body) {
  namespace ab = api_bridge;
  switch (kind) {
    case ApiType::OpenAiChat:
      return ab::openai_chat::response::decode_response(std::move(body));
    case ApiType::OpenAiResponses:
      return ab::openai_responses::response::decode_response(std::move(body));
    case ApiType::Anthropic:
      return ab::anthropic_messages::response::decode_response(std::move(body));
    case ApiType::Gemini:
      return ab::gemini_generate_content::response::decode_response(body);
  }
  return std::unexpected(BridgeError(BridgeError::Kind::UnsupportedProtocol, "kind"));
}

inline std::expected<Events, BridgeError> decode_stream_event(ApiType kind, Json event,
                                                              StreamState& state) {
  namespace ab = api_bridge;
  switch (kind) {
    case ApiType::OpenAiChat:
      return ab::openai_chat::stream::decode_stream_event(std::move(event), state);
    case ApiType::OpenAiResponses:
      return ab::openai_responses::stream::decode_stream_event(event, state);
    case ApiType::Anthropic:
      return ab::anthropic_messages::stream::decode_stream_event(event, state);
    case ApiType::Gemini:
      return ab::gemini_generate_content::stream::decode_stream_event(event, state);
  }
  return std::unexpected(BridgeError(BridgeError::Kind::UnsupportedProtocol, "kind"));
}

// The frames of `events` for a client of `kind`, written as the server writes them.
inline void encode_for_client(ApiType kind, const Events& events) {
  namespace ab = api_bridge;
  StreamState state;
  std::vector<BridgeSseEvent> frames;
  switch (kind) {
    case ApiType::OpenAiChat:
      frames = ab::openai_chat::stream::encode_events(state, events);
      break;
    case ApiType::OpenAiResponses:
      frames = ab::openai_responses::stream::encode_events(events, state);
      break;
    case ApiType::Anthropic: {
      auto encoded = ab::anthropic_messages::stream::encode_events(events, state);
      check(encoded.has_value(), "the Anthropic encoder never fails");
      frames = std::move(*encoded);
      break;
    }
    case ApiType::Gemini:
      frames = ab::gemini_generate_content::stream::encode_events(events, state);
      break;
  }
  std::string out;
  for (const BridgeSseEvent& frame : frames) ab::sse_frame(frame, out);
}

inline void encode_everywhere(const Events& events) {
  for (ApiType to : kKinds) encode_for_client(to, events);
  (void)api_bridge::stream::collect_response(events);
  (void)api_bridge::gemini_generate_content::response::encode_response(events);
}

// The upstream stream `bytes` of `kind`, pushed in chunks of `chunk` bytes (0: whole): its
// events, or none once the reader or the decoder refused an event.
inline Events read_stream(ApiType kind, std::string_view bytes, std::size_t chunk) {
  api_bridge::SseReader reader;
  StreamState state;
  Events events;
  const std::size_t step = chunk == 0 ? bytes.size() + 1 : chunk;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    reader.push(bytes.substr(at, step));
    for (;;) {
      auto next = reader.next();
      if (!next || *next != api_bridge::SseReader::Step::Event) break;
      auto decoded = decode_stream_event(kind, std::move(reader.data()), state);
      if (!decoded) {
        check_refusal(decoded.error(), "invalid response: ");
        continue;
      }
      for (auto& e : *decoded) events.push_back(std::move(e));
    }
  }
  if (kind == ApiType::OpenAiChat) {
    for (auto& e : api_bridge::openai_chat::stream::end_of_stream(state)) {
      events.push_back(std::move(e));
    }
  }
  return events;
}

// An upstream answer of `kind`: byte 0 picks whole (even) or streamed (odd) and the chunk size.
inline void run_answer(ApiType kind, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string_view rest = as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto body = json::parse(rest);
    if (!body) return;
    auto events = decode_response(kind, std::move(*body));
    if (!events) {
      check_refusal(events.error(), "invalid response: ");
      return;
    }
    encode_everywhere(*events);
    return;
  }
  const Events whole = read_stream(kind, rest, 0);
  const Events split = read_stream(kind, rest, (data[0] >> 1) + 1u);
  check(whole == split, "a stream gives the same events in any split");
  encode_everywhere(whole);
}

}  // namespace qb::fuzz::translation
