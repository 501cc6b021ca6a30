/*
 * Takes body text through a size check and the JSON parser, then hands the document to the decoder
 * that the translator picks for the kind. Requests and answers share the first two steps and
 * differ in the error kind and the noun in the size message.
 */
#include "qb-ai-api-bridge/translator/bytes.h"

#include <string>
#include <utility>

#include "core/json/parse.h"
#include "qb-ai-api-bridge/translator/translator.h"

namespace qb::api_bridge::translator {

namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeRequest;
using neutral::BridgeStreamEvent;

// The body as one JSON document within the limits, or the failure of `kind` naming `what`.
std::expected<Json, BridgeError> read_body(std::string_view body, std::size_t max_bytes,
                                           BridgeError::Kind kind, std::string_view what) {
  // Checked before parsing, so an oversized body costs no document. The limit is inclusive: with
  // 10, a body of 10 bytes passes and one of 11 fails.
  if (body.size() > max_bytes) {
    return std::unexpected(BridgeError(
        kind, std::string(what) + " body exceeds " + std::to_string(max_bytes) + " bytes"));
  }
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(BridgeError(kind, parsed.error().message()));
  return std::move(*parsed);
}

}  // namespace

std::expected<BridgeRequest, BridgeError> decode_request_bytes(ApiType client,
                                                               std::string_view body,
                                                               std::size_t max_bytes) {
  auto value = read_body(body, max_bytes, BridgeError::Kind::InvalidRequest, "request");
  // The error is rewrapped because the two expected types hold different values.
  if (!value) return std::unexpected(std::move(value.error()));
  return decode_request(client, std::move(*value));
}

std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_response_bytes(
    ApiType upstream, std::string_view body, std::size_t max_bytes) {
  auto value = read_body(body, max_bytes, BridgeError::Kind::InvalidResponse, "response");
  if (!value) return std::unexpected(std::move(value.error()));
  return decode_response(upstream, std::move(*value));
}

}  // namespace qb::api_bridge::translator
