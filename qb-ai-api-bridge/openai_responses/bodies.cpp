/*
 * Implements reading and writing of the Responses records by handing each one to the generic
 * reader or writer, which works from the Describe tables in the header. Failures come back as the
 * reader's message rather than as exceptions declared here. ResponsesInput alone returns a plain
 * value.
 */
#include "qb-ai-api-bridge/openai_responses/bodies.h"

#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::openai_responses {

using json::Json;

std::expected<ResponsesItem, std::string> ResponsesItem::deserialize(const Json& value) {
  return wire::read<ResponsesItem>(value);
}

Json ResponsesItem::serialize() const {
  return json::to_json(*this);
}

ResponsesInput ResponsesInput::deserialize(const Json& value) {
  // The last form takes every value, so this read cannot fail.
  auto read = wire::read<ResponsesInput>(value);
  // The fallback holds the value unchanged, so the function has a result on either path.
  return read ? std::move(*read) : ResponsesInput(value);
}

std::expected<OpenAiReasoning, std::string> OpenAiReasoning::deserialize(const Json& value) {
  return wire::read<OpenAiReasoning>(value);
}

std::expected<ResponsesRequest, std::string> ResponsesRequest::deserialize(const Json& value) {
  return wire::read<ResponsesRequest>(value);
}

std::expected<ResponsesResponse, std::string> ResponsesResponse::deserialize(const Json& value) {
  return wire::read<ResponsesResponse>(value);
}

std::expected<ResponsesStreamEvent, std::string> ResponsesStreamEvent::deserialize(
    const Json& value) {
  return wire::read<ResponsesStreamEvent>(value);
}

}  // namespace qb::api_bridge::openai_responses
