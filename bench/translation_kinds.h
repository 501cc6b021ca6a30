#pragma once
// The four model API kinds of the translation library for the request translation benchmark: the
// kinds in order, their short names, and the translator's request operations with failures
// ending the program (a benchmark input that does not translate is a broken benchmark).

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/request.h"
#include "qb-ai-api-bridge/translator/translator.h"

namespace qb::bench::translation {

using api_bridge::neutral::ApiType;
using api_bridge::neutral::BridgeRequest;
using json::Json;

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
  return must(api_bridge::translator::decode_request(kind, std::move(body)), "request decode");
}

inline Json encode_request(ApiType kind, const BridgeRequest& request) {
  return must(api_bridge::translator::encode_request(kind, request), "request encode");
}

inline Json encode_request(ApiType kind, BridgeRequest&& request) {
  return must(api_bridge::translator::encode_request(kind, std::move(request)), "request encode");
}

// Short names for the report lines and the command line.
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
