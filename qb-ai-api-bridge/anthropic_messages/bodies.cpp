/*
 * Reads JSON into the record types with wire::read, which works from the Describe tables, and
 * writes blocks and content back with json::to_json. Records pass on the reader's error text; the
 * two content variants return a value in every case, holding JSON that fits no other form as it
 * is. Content is written from a kept value by copying or from a given-up one by moving, and both
 * ways must produce the same JSON. The decoding of "thinking" stands apart: it picks two members
 * by hand and reports no errors.
 */
#include "qb-ai-api-bridge/anthropic_messages/bodies.h"

#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::anthropic_messages {

using json::Json;
using neutral::ReasoningSettings;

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

Json AnthropicContent::into_json() const& {
  return json::to_json(*this);
}

namespace {

// What serialize() writes for a block ("type", the present named fields in order, then `extra`),
// with the block's texts and values taken over.
Json take_block_json(AnthropicContentBlock& block) {
  // Adding a field to the Describe table stops the build here. Without this check the new field
  // would still be written by serialize() but silently lost when content is given up.
  static_assert(
      std::tuple_size_v<std::decay_t<decltype(json::Describe<AnthropicContentBlock>::fields)>> ==
          10,
      "take_block_json writes every named field of the block");
  // A block with unnamed keys, such as "cache_control", takes the copying path, so the placement
  // of those keys is decided by serialize() alone.
  if (!block.extra.empty()) return block.serialize();
  Json out = json::object_with_room(4);
  out["type"] = std::move(block.type);
  // An empty optional leaves no key behind, rather than a key with null.
  auto take = [&out](std::string_view key, auto& member) {
    if (member) out[std::string(key)] = std::move(*member);
  };
  // Keys come out in the order of these calls, which must therefore follow the order of the
  // Describe table.
  take("text", block.text);
  take("source", block.source);
  take("id", block.id);
  take("name", block.name);
  take("input", block.input);
  take("tool_use_id", block.tool_use_id);
  take("content", block.content);
  take("thinking", block.thinking);
  take("signature", block.signature);
  return out;
}

}  // namespace

// Leaves the held form moved from, so the content must not be read again afterwards.
Json AnthropicContent::into_json() && {
  if (auto* text = std::get_if<std::string>(this)) return std::move(*text);
  if (auto* blocks = std::get_if<std::vector<AnthropicContentBlock>>(this)) {
    Json out(Json::value_t::array);
    out.get_ptr<Json::array_t*>()->reserve(blocks->size());
    for (auto& block : *blocks) out.push_back(take_block_json(block));
    return out;
  }
  return std::move(std::get<Json>(*this));
}

AnthropicSystem AnthropicSystem::deserialize(const Json& value) {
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

namespace request {

// Bad input is dropped member by member instead of refused:
// {"type":"enabled","budget_tokens":2048.0} loses its budget but keeps its type, and a value that
// is no object gives default settings.
ReasoningSettings decode_thinking(const Json& thinking) {
  ReasoningSettings out;
  if (!thinking.is_object()) return out;
  if (const Json* budget = json::find_member(thinking, "budget_tokens")) {
    out.budget_tokens = wire::non_negative_integer(*budget);
  }
  // Kept because encode_thinking falls back on this extension when neither a budget, an effort nor
  // an enabled flag decides.
  if (const Json* type = json::find_member(thinking, "type");
      type != nullptr && type->is_string()) {
    out.extensions.emplace("anthropicThinkingType", *type);
  }
  return out;
}

}  // namespace request

}  // namespace qb::api_bridge::anthropic_messages
