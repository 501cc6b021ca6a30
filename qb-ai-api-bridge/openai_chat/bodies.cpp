/*
 * Connects the body records to the shared JSON layer: each deserialize passes its own type to
 * wire::read and returns the record or an error text. Only ChatMessage has a way back, with
 * json::to_json producing the object.
 */
#include "qb-ai-api-bridge/openai_chat/bodies.h"

#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::openai_chat {

using json::Json;

std::expected<ChatMessage, std::string> ChatMessage::deserialize(const Json& value) {
  return wire::read<ChatMessage>(value);
}

Json ChatMessage::serialize() const {
  return json::to_json(*this);
}

std::expected<ChatCompletionRequest, std::string> ChatCompletionRequest::deserialize(
    const Json& value) {
  return wire::read<ChatCompletionRequest>(value);
}

std::expected<ChatCompletionResponse, std::string> ChatCompletionResponse::deserialize(
    const Json& value) {
  return wire::read<ChatCompletionResponse>(value);
}

std::expected<ChatCompletionChunk, std::string> ChatCompletionChunk::deserialize(
    const Json& value) {
  return wire::read<ChatCompletionChunk>(value);
}

}  // namespace qb::api_bridge::openai_chat
