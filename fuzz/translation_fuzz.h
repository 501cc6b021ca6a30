#pragma once

// Shared body of the translation library's fuzz programs: one program per API kind for client
// request bodies, one per kind for upstream answers (whole bodies and streams).
//
// A request body is parsed and decoded; a decoded request is written as the upstream body of
// every kind. An answer input's first byte picks whole or streamed and the chunk size. A whole
// body goes to the kind's answer decoder and its events through every kind's client encoder and
// the fold of a whole answer. A stream goes through the stream translator to a client of every
// kind, pushed whole and pushed in chunks, which must give the same bytes and the same outcome.
// The compact text of every parsed body must be the JSON library's own. Nothing may throw or
// crash; refusals carry their kind's prefix.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "fuzz/fuzz_support.h"
#include "qb-ai-api-bridge/anthropic_messages/request.h"
#include "qb-ai-api-bridge/collect/collect.h"
#include "qb-ai-api-bridge/gemini_generate_content/response.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/request.h"
#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/openai_chat/request.h"
#include "qb-ai-api-bridge/openai_responses/decode.h"
#include "qb-ai-api-bridge/sse/sse.h"
#include "qb-ai-api-bridge/stream_translator.h"
#include "qb-ai-api-bridge/translator/translator.h"

namespace qb::fuzz::translation {

using api_bridge::neutral::ApiType;
using api_bridge::neutral::BridgeError;
using api_bridge::neutral::BridgeSseEvent;
using api_bridge::neutral::BridgeStreamEvent;
using api_bridge::neutral::StreamState;
namespace translator = api_bridge::translator;

inline constexpr ApiType kKinds[] = {ApiType::OpenAiChat, ApiType::OpenAiResponses,
                                     ApiType::Anthropic, ApiType::Gemini};

inline void check_refusal(const BridgeError& error, std::string_view prefix) {
  check(error.message().starts_with(prefix), "a refusal carries its kind's prefix");
}

// The decoder of `kind` that reads through its request record alone, where the kind's decoder
// also reads bodies straight into the neutral request; none for a kind that reads one way.
inline std::optional<std::expected<api_bridge::neutral::BridgeRequest, BridgeError>>
decode_by_record(ApiType kind, json::Json body) {
  switch (kind) {
    case ApiType::OpenAiChat:
      return api_bridge::openai_chat::request::decode_request_by_record(std::move(body));
    case ApiType::OpenAiResponses:
      return api_bridge::openai_responses::request::decode_request_by_record(std::move(body));
    case ApiType::Anthropic:
      return api_bridge::anthropic_messages::request::decode_request_by_record(std::move(body));
    case ApiType::Gemini:
      break;
  }
  return std::nullopt;
}

// A client body of `kind`: decoded (straight and through the request record alike), then written
// for every upstream kind.
inline void run_request(ApiType kind, std::string_view text) {
  auto body = json::parse(text);
  if (!body) return;
  check(json::to_compact(*body) ==
            body->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace),
        "the compact writer writes what the library's serializer writes");
  auto by_record = decode_by_record(kind, *body);
  auto request = translator::decode_request(kind, std::move(*body));
  if (by_record) {
    check(request.has_value() == by_record->has_value(),
          "the direct read refuses exactly what the record read refuses");
    if (request) {
      check(*request == **by_record, "the direct read gives the record read's request");
    } else {
      check(request.error().message() == by_record->error().message(),
            "a refusal says what the record read says");
    }
  }
  if (!request) {
    check_refusal(request.error(), "invalid request: ");
    return;
  }
  for (ApiType to : kKinds) {
    auto upstream = translator::encode_request(to, *request);
    api_bridge::neutral::BridgeRequest owned = *request;
    auto taken = translator::encode_request(to, std::move(owned));
    check(upstream.has_value() == taken.has_value(),
          "a request given up is refused exactly when a kept one is");
    if (upstream) {
      const std::string written = json::to_compact(*upstream);
      check(json::to_compact(*taken) == written, "a request given up is written as a kept one");
    } else {
      check(!upstream.error().message().empty(), "a refused encoding says why");
    }
  }
}

// The events of a whole answer through every kind's client encoder and the whole-answer folds.
inline void encode_everywhere(const std::vector<BridgeStreamEvent>& events) {
  for (ApiType to : kKinds) {
    StreamState state;
    auto frames = translator::encode_stream_events(to, events, state);
    if (!frames) continue;
    std::string out;
    for (const BridgeSseEvent& frame : *frames) api_bridge::sse::sse_frame(frame, out);
  }
  (void)api_bridge::collect::collect_response(events);
  (void)api_bridge::gemini_generate_content::response::encode_response(events);
}

struct Carried {
  std::string bytes;
  std::string error;  // empty when the stream ended well
  bool operator==(const Carried&) const = default;
};

// The upstream stream `bytes` of `from` carried to a client of `to`, pushed in chunks of `chunk`
// bytes (0: whole).
inline Carried carry(ApiType from, ApiType to, std::string_view bytes, std::size_t chunk) {
  api_bridge::StreamTranslatorOptions options;
  options.upstream = from;
  options.client = to;
  api_bridge::StreamTranslator stream(std::move(options));
  Carried out;
  const std::size_t step = chunk == 0 ? bytes.size() + 1 : chunk;
  for (std::size_t at = 0; at < bytes.size() && out.error.empty(); at += step) {
    if (auto pushed = stream.push(bytes.substr(at, step), out.bytes); !pushed) {
      out.error = pushed.error().message();
    }
  }
  if (out.error.empty()) {
    if (auto ended = stream.finish(out.bytes); !ended) out.error = ended.error().message();
  }
  return out;
}

// An upstream answer of `kind`: byte 0 picks whole (even) or streamed (odd) and the chunk size.
inline void run_answer(ApiType kind, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string_view rest = as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto body = json::parse(rest);
    if (!body) return;
    auto events = translator::decode_response(kind, std::move(*body));
    if (!events) {
      check_refusal(events.error(), "invalid response: ");
      return;
    }
    encode_everywhere(*events);
    return;
  }
  for (ApiType to : kKinds) {
    const Carried whole = carry(kind, to, rest, 0);
    const Carried split = carry(kind, to, rest, (data[0] >> 1) + 1u);
    check(whole == split, "a stream gives the same bytes in any split");
  }
}

}  // namespace qb::fuzz::translation
