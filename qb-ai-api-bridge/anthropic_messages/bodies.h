/*
 * Declares the records as plain structs and, further down, one Describe specialization per type
 * that ties JSON keys to members; the deserialize functions read by those tables. A key listed
 * with field must be present, one listed with optional_field may be missing or null, and one
 * listed with default_field may be missing but not null. The two content variants have no keys of
 * their own and are marked untagged instead. A member added to a struct but not to its table stays
 * at its default, and its key ends up in the extra member.
 */
#pragma once

// The bodies of the Anthropic Messages API: the client's request, the upstream's whole response
// and stream events, and the pieces they share. Every record keeps the keys it does not name in
// `extra`; content blocks and content values are also written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/wire/plain.h"

namespace qb::api_bridge::anthropic_messages {

// One flat record serves the different kinds of block. Reading checks the form of each named field
// but not whether the fields suit the type: a "tool_use" without an "id" reads without error, so
// code that uses a block must test the optionals it needs.
struct AnthropicContentBlock {
  // The one required key. Its absence makes a block unreadable, and with it any typed list that
  // holds the block.
  std::string type;
  std::optional<std::string> text;
  std::optional<json::Json> source;
  std::optional<std::string> id;
  std::optional<std::string> name;
  // Held as JSON because the arguments of a tool call have no fixed shape here.
  std::optional<json::Json> input;
  std::optional<std::string> tool_use_id;
  std::optional<json::Json> content;  // a tool result's content, held unchanged
  std::optional<std::string> thinking;
  std::optional<std::string> signature;
  wire::Extra extra;  // "is_error", "title", "filename", a redacted block's "data", ...
  bool operator==(const AnthropicContentBlock&) const = default;

  // Fails with the reader's text, for example "missing field `type`" for {"text":"x"}.
  static std::expected<AnthropicContentBlock, std::string> deserialize(const json::Json& value);
  // "type", the present named fields in order, then `extra` in key order.
  json::Json serialize() const;
};

// The "content" of a message, read as the first form that fits: a string, a list of blocks, or
// any other value held unchanged.
struct AnthropicContent
    : std::variant<std::string, std::vector<AnthropicContentBlock>, json::Json> {
  using variant::variant;
  // Returns no error because the last form takes what the first two refuse. [] is a list of
  // blocks, but [{"text":"s"}] is kept whole as JSON, since its element has no "type".
  static AnthropicContent deserialize(const json::Json& value);
  // Copies, so the content can be written again or read afterwards.
  json::Json into_json() const&;
  // The same JSON, the texts and values taken over rather than copied.
  json::Json into_json() &&;
};
// The "system" of a request: the same forms.
struct AnthropicSystem : std::variant<std::string, std::vector<AnthropicContentBlock>, json::Json> {
  using variant::variant;
  // Called for a "system" that is present and not null; a null one leaves the optional in the
  // request empty.
  static AnthropicSystem deserialize(const json::Json& value);
  json::Json into_json() const;
};

// The role and the content must both be present, unlike the members of the request around them.
struct AnthropicMessage {
  // Any string is read here; the request decoder later treats a role it does not know as the
  // user's.
  std::string role;
  AnthropicContent content;  // required; null is held as the last form
  wire::Extra extra;

  static std::expected<AnthropicMessage, std::string> deserialize(const json::Json& value);
};

// The counts are optional so that one the upstream left out can be told apart from a reported
// zero.
struct AnthropicUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  wire::Extra extra;

  static std::expected<AnthropicUsage, std::string> deserialize(const json::Json& value);
};

struct AnthropicMessagesRequest {
  std::optional<std::string> model;
  // Null counts as missing, while -1 and 1.5 are refused and fail the whole request.
  std::optional<std::uint64_t> max_tokens;
  // A missing list reads as empty and null is an error. One unreadable message fails the whole
  // request.
  std::vector<AnthropicMessage> messages;
  std::optional<AnthropicSystem> system;
  // The elements stay raw JSON, so an odd tool does not fail the read, but null in place of the
  // list does.
  std::vector<json::Json> tools;
  std::optional<json::Json> tool_choice;
  std::optional<bool> stream;
  // An integer is accepted too: 1 reads as 1.0.
  std::optional<double> temperature;
  std::optional<double> top_p;
  // Raw JSON, so that request::decode_thinking can pass over a malformed budget or type without
  // the request being refused.
  std::optional<json::Json> thinking;
  wire::Extra extra;

  static std::expected<AnthropicMessagesRequest, std::string> deserialize(const json::Json& value);
};

// No key is required, so {} reads as a response with empty content.
struct AnthropicMessagesResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> role;
  // Stricter than a message's content: there is no raw form to fall back on, so one block without
  // a "type" fails the whole response.
  std::vector<AnthropicContentBlock> content;
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  std::optional<AnthropicUsage> usage;
  wire::Extra extra;  // the response's own "type" lands here

  static std::expected<AnthropicMessagesResponse, std::string> deserialize(const json::Json& value);
};

// One flat record for the different deltas: pieces of text, thinking or tool input JSON, and the
// stop fields. Which of them are set depends on what was sent; the reader does not compare them
// with the type.
struct AnthropicDelta {
  std::optional<std::string> type;
  std::optional<std::string> text;
  std::optional<std::string> thinking;
  std::optional<std::string> partial_json;
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  wire::Extra extra;  // a signature delta's "signature" lands here

  static std::expected<AnthropicDelta, std::string> deserialize(const json::Json& value);
};

// Also flat: the type tells a reader which of the optional parts to look for, and nothing here
// checks that they are there. An error inside a nested part fails the whole event.
struct AnthropicStreamEvent {
  std::optional<std::string> type;
  // A negative number or a numeric string such as "1" is refused, not converted.
  std::optional<json::Usize> index;
  std::optional<AnthropicDelta> delta;
  std::optional<AnthropicContentBlock> content_block;
  std::optional<AnthropicMessagesResponse> message;
  std::optional<AnthropicUsage> usage;
  wire::Extra extra;  // an error event's "error" lands here

  static std::expected<AnthropicStreamEvent, std::string> deserialize(const json::Json& value);
};

namespace request {

// The neutral reasoning settings of a request's "thinking": "budget_tokens" when a non-negative
// integer, and the "type" string under "anthropicThinkingType".
neutral::ReasoningSettings decode_thinking(const json::Json& thinking);

}  // namespace request

}  // namespace qb::api_bridge::anthropic_messages

// The order of this list is the order in which a block is written. take_block_json in the source
// file repeats it by hand and asserts its length, so a change here needs the same change there.
template <>
struct qb::json::Describe<qb::api_bridge::anthropic_messages::AnthropicContentBlock> {
  using T = qb::api_bridge::anthropic_messages::AnthropicContentBlock;
  static constexpr std::string_view name = "AnthropicContentBlock";
  static constexpr auto fields = std::tuple{
      field("type", &T::type),
      optional_field("text", &T::text),
      optional_field("source", &T::source),
      optional_field("id", &T::id),
      optional_field("name", &T::name),
      optional_field("input", &T::input),
      optional_field("tool_use_id", &T::tool_use_id),
      optional_field("content", &T::content),
      optional_field("thinking", &T::thinking),
      optional_field("signature", &T::signature),
  };
  // Names the member that collects the keys missing from the list above.
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::anthropic_messages::AnthropicContent> {
  static constexpr std::string_view name = "AnthropicContent";
  // No key says which form is present, so the order of the variant's alternatives decides. Raw
  // JSON must stay last, as it would otherwise take strings and block lists too.
  static constexpr bool untagged = true;
};
template <>
struct qb::json::Describe<qb::api_bridge::anthropic_messages::AnthropicSystem> {
  static constexpr std::string_view name = "AnthropicSystem";
  static constexpr bool untagged = true;
};
template <>
struct qb::json::Describe<qb::api_bridge::anthropic_messages::AnthropicMessage> {
  using T = qb::api_bridge::anthropic_messages::AnthropicMessage;
  static constexpr std::string_view name = "AnthropicMessage";
  // Content uses field although it accepts null: the key has to be there, but its value may be
  // anything.
  static constexpr auto fields = std::tuple{field("role", &T::role), field("content", &T::content)};
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::anthropic_messages::AnthropicUsage> {
  using T = qb::api_bridge::anthropic_messages::AnthropicUsage;
  static constexpr std::string_view name = "AnthropicUsage";
  static constexpr auto fields = std::tuple{
      optional_field("input_tokens", &T::input_tokens),
      optional_field("output_tokens", &T::output_tokens),
      optional_field("cache_creation_input_tokens", &T::cache_creation_input_tokens),
      optional_field("cache_read_input_tokens", &T::cache_read_input_tokens),
  };
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::anthropic_messages::AnthropicMessagesRequest> {
  using T = qb::api_bridge::anthropic_messages::AnthropicMessagesRequest;
  static constexpr std::string_view name = "AnthropicMessagesRequest";
  // Messages and tools use default_field so that a missing list is simply empty and users of the
  // record need no test for an absent one.
  static constexpr auto fields = std::tuple{
      optional_field("model", &T::model),      optional_field("max_tokens", &T::max_tokens),
      default_field("messages", &T::messages), optional_field("system", &T::system),
      default_field("tools", &T::tools),       optional_field("tool_choice", &T::tool_choice),
      optional_field("stream", &T::stream),    optional_field("temperature", &T::temperature),
      optional_field("top_p", &T::top_p),      optional_field("thinking", &T::thinking),
  };
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::anthropic_messages::AnthropicMessagesResponse> {
  using T = qb::api_bridge::anthropic_messages::AnthropicMessagesResponse;
  static constexpr std::string_view name = "AnthropicMessagesResponse";
  // Leaving "type" off this list is what sends it to the extra member; listing it would need a
  // struct member and change what the tests expect there.
  static constexpr auto fields = std::tuple{
      optional_field("id", &T::id),
      optional_field("model", &T::model),
      optional_field("role", &T::role),
      default_field("content", &T::content),
      optional_field("stop_reason", &T::stop_reason),
      optional_field("stop_sequence", &T::stop_sequence),
      optional_field("usage", &T::usage),
  };
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::anthropic_messages::AnthropicDelta> {
  using T = qb::api_bridge::anthropic_messages::AnthropicDelta;
  static constexpr std::string_view name = "AnthropicDelta";
  static constexpr auto fields = std::tuple{
      optional_field("type", &T::type),
      optional_field("text", &T::text),
      optional_field("thinking", &T::thinking),
      optional_field("partial_json", &T::partial_json),
      optional_field("stop_reason", &T::stop_reason),
      optional_field("stop_sequence", &T::stop_sequence),
  };
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::anthropic_messages::AnthropicStreamEvent> {
  using T = qb::api_bridge::anthropic_messages::AnthropicStreamEvent;
  static constexpr std::string_view name = "AnthropicStreamEvent";
  // The nested records are read by their own tables, so a wrong shape is reported under the nested
  // type's name.
  static constexpr auto fields = std::tuple{
      optional_field("type", &T::type),       optional_field("index", &T::index),
      optional_field("delta", &T::delta),     optional_field("content_block", &T::content_block),
      optional_field("message", &T::message), optional_field("usage", &T::usage),
  };
  static constexpr auto extra = &T::extra;
};
