/*
 * Converts the neutral model's enums to and from their texts, serialises its values through the
 * json layer, and builds error texts. Several lookups use an enum's number as a table position, so
 * the tables here must stay in step with the enums.
 */
#include "qb-ai-api-bridge/neutral/model.h"

#include <array>
#include <utility>

#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::neutral {

namespace {

constexpr std::array<std::string_view, 4> kApiTypes{"openai-responses", "openai-chat", "anthropic",
                                                    "gemini"};
// Read in both directions: role_text indexes it and parse_role casts a position back to a Role, so
// a reordered entry would change both.
constexpr std::array<std::string_view, 5> kRoles{"developer", "system", "user", "assistant",
                                                 "tool"};
constexpr std::array<std::string_view, 5> kErrorPrefixes{
    "unsupported protocol: ", "invalid request: ", "invalid response: ", "conversion failed: ",
    "adapter failed: "};

}  // namespace

std::string_view api_type_text(ApiType type) {
  return kApiTypes[static_cast<std::size_t>(type)];
}

std::string_view role_text(Role role) {
  return kRoles[static_cast<std::size_t>(role)];
}

std::optional<Role> parse_role(std::string_view text) {
  for (std::size_t k = 0; k < kRoles.size(); ++k) {
    if (kRoles[k] == text) return static_cast<Role>(k);
  }
  return std::nullopt;
}

// The position in the described values must equal the enumerator's number; there is no search and
// no bounds check.
std::string_view finish_reason_text(FinishReason reason) {
  return json::Describe<FinishReason>::values[static_cast<std::size_t>(reason)].name;
}

Json serialize(FinishReason reason) {
  return json::to_json(reason);
}

std::expected<FinishReason, std::string> deserialize_finish_reason(const Json& value) {
  return wire::read<FinishReason>(value);
}

Json serialize(const Usage& usage) {
  return json::to_json(usage);
}

Json serialize(const ContentBlock& block) {
  return json::to_json(block);
}

BridgeError::BridgeError(Kind kind, std::string detail) : kind_(kind) {
  std::string_view prefix = kErrorPrefixes[static_cast<std::size_t>(kind)];
  // Remembers where the detail starts: "invalid request: " has 17 characters, so detail() returns
  // the text from position 17 on.
  prefix_ = prefix.size();
  text_.reserve(prefix.size() + detail.size());
  text_.append(prefix).append(detail);
}

// The view points into text_ and is valid only while this error lives unchanged.
std::string_view BridgeError::detail() const {
  return std::string_view(text_).substr(prefix_);
}

// Gives null for no blocks, for several, and for a single block of another kind; otherwise the
// pointer refers into the vector and ends with its element.
const TextBlock* lone_text(const std::vector<ContentBlock>& blocks) {
  return blocks.size() == 1 ? std::get_if<TextBlock>(&blocks.front()) : nullptr;
}

TextBlock* lone_text(std::vector<ContentBlock>& blocks) {
  return blocks.size() == 1 ? std::get_if<TextBlock>(&blocks.front()) : nullptr;
}

}  // namespace qb::api_bridge::neutral
