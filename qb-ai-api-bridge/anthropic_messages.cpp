/*
 * Moves Anthropic wire records between JSON and C++ by handing each type to the generic reader and
 * writer. Blocks, messages, usage, requests, responses, deltas and stream events pass the reader's
 * error text on to the caller. Content and system values have a raw JSON form to fall back on, so
 * reading them gives a plain value without an error path. A request helper also picks the
 * reasoning settings out of a thinking object.
 */
#include "qb-ai-api-bridge/anthropic_messages.h"

#include "qb-ai-api-bridge/wire_read.h"

namespace qb::api_bridge {

std::expected<AnthropicContentBlock, std::string> AnthropicContentBlock::deserialize(
    const Json& value) {
  return wire::read<AnthropicContentBlock>(value);
}

Json AnthropicContentBlock::serialize() const {
  return json::to_json(*this);
}

AnthropicContent AnthropicContent::deserialize(const Json& value) {
  // The last form takes every value, so this read cannot fail.
  auto read = wire::read<AnthropicContent>(value);
  return read ? std::move(*read) : AnthropicContent(value);
}

Json AnthropicContent::into_json() const {
  return json::to_json(*this);
}

AnthropicSystem AnthropicSystem::deserialize(const Json& value) {
  // Same scheme as for content: if no other form fits, the value is kept as raw JSON.
  auto read = wire::read<AnthropicSystem>(value);
  return read ? std::move(*read) : AnthropicSystem(value);
}

Json AnthropicSystem::into_json() const {
  return json::to_json(*this);
}

std::expected<AnthropicMessage, std::string> AnthropicMessage::deserialize(const Json& value) {
  return wire::read<AnthropicMessage>(value);
}

std::expected<AnthropicUsage, std::string> AnthropicUsage::deserialize(const Json& value) {
  return wire::read<AnthropicUsage>(value);
}

std::expected<AnthropicMessagesRequest, std::string> AnthropicMessagesRequest::deserialize(
    const Json& value) {
  return wire::read<AnthropicMessagesRequest>(value);
}

std::expected<AnthropicMessagesResponse, std::string> AnthropicMessagesResponse::deserialize(
    const Json& value) {
  return wire::read<AnthropicMessagesResponse>(value);
}

std::expected<AnthropicDelta, std::string> AnthropicDelta::deserialize(const Json& value) {
  return wire::read<AnthropicDelta>(value);
}

std::expected<AnthropicStreamEvent, std::string> AnthropicStreamEvent::deserialize(
    const Json& value) {
  return wire::read<AnthropicStreamEvent>(value);
}

namespace anthropic_messages::request {

ReasoningSettings decode_thinking(const Json& thinking) {
  ReasoningSettings out;
  // A value that is not an object gives default settings rather than an error.
  if (!thinking.is_object()) return out;
  if (const Json* budget = json::find_member(thinking, "budget_tokens")) {
    out.budget_tokens = wire::non_negative_integer(*budget);
  }
  if (const Json* type = json::find_member(thinking, "type");
      type != nullptr && type->is_string()) {
    // The type is kept word for word, so "enabled" is stored under anthropicThinkingType as
    // "enabled"; a type that is not a string is dropped.
    out.extensions.emplace("anthropicThinkingType", *type);
  }
  return out;
}

}  // namespace anthropic_messages::request

}  // namespace qb::api_bridge
