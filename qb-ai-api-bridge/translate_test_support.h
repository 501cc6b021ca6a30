#pragma once

// Helpers of the library's tests that carry whole bodies between the four API kinds: a request
// body decoded by its kind's decoder and encoded as another kind's upstream body, and the names
// of the kinds as the test data folders spell them.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "qb-ai-api-bridge/anthropic_messages_request.h"
#include "qb-ai-api-bridge/gemini_generate_content_request.h"
#include "qb-ai-api-bridge/neutral.h"
#include "qb-ai-api-bridge/openai_chat_request.h"
#include "qb-ai-api-bridge/openai_responses.h"
#include "qb-ai-api-bridge/openai_responses_encode.h"

namespace qb::api_bridge::testing {

inline constexpr std::array<ApiType, 4> kAllKinds = {ApiType::OpenAiChat, ApiType::OpenAiResponses,
                                                     ApiType::Anthropic, ApiType::Gemini};

// The folder name of a kind under testdata/: the kind's namespace name.
inline std::string_view kind_folder(ApiType kind) {
  switch (kind) {
    case ApiType::OpenAiChat:
      return "openai_chat";
    case ApiType::OpenAiResponses:
      return "openai_responses";
    case ApiType::Anthropic:
      return "anthropic_messages";
    case ApiType::Gemini:
      return "gemini_generate_content";
  }
  return "unknown";
}

inline std::expected<BridgeRequest, BridgeError> decode_request(ApiType kind, json::Json body) {
  switch (kind) {
    case ApiType::OpenAiChat:
      return openai_chat::request::decode_request(std::move(body));
    case ApiType::OpenAiResponses:
      return openai_responses::request::decode_request(body);
    case ApiType::Anthropic:
      return anthropic_messages::request::decode_request(std::move(body));
    case ApiType::Gemini:
      return gemini_generate_content::request::decode_request(std::move(body));
  }
  return std::unexpected(BridgeError(BridgeError::Kind::UnsupportedProtocol, "unknown kind"));
}

inline std::expected<json::Json, BridgeError> encode_request(ApiType kind,
                                                             const BridgeRequest& request) {
  switch (kind) {
    case ApiType::OpenAiChat:
      return openai_chat::request::encode_request(request);
    case ApiType::OpenAiResponses:
      return openai_responses::request::encode_request(request);
    case ApiType::Anthropic:
      return anthropic_messages::request::encode_request(request);
    case ApiType::Gemini:
      return gemini_generate_content::request::encode_request(request);
  }
  return std::unexpected(BridgeError(BridgeError::Kind::UnsupportedProtocol, "unknown kind"));
}

// A client's request body of kind `from` as the compact upstream body of kind `to`.
inline std::expected<std::string, BridgeError> translate_request_body(ApiType from, ApiType to,
                                                                      std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return std::unexpected(
        BridgeError(BridgeError::Kind::InvalidRequest, parsed.error().message()));
  }
  auto request = decode_request(from, std::move(*parsed));
  if (!request) return std::unexpected(request.error());
  auto encoded = encode_request(to, *request);
  if (!encoded) return std::unexpected(encoded.error());
  return json::to_compact(*encoded);
}

}  // namespace qb::api_bridge::testing
