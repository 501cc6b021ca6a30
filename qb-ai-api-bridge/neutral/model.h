#pragma once

// The neutral model between the four model API kinds: every request decoder produces a
// BridgeRequest and every encoder consumes one; every answer, streamed or whole, is an ordered
// list of BridgeStreamEvent. Attributes that only one API kind knows travel in `extensions`
// maps (ordered by key); what fits no neutral form is kept as a raw JSON value.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors/error.h"
#include "core/json/json.h"
#include "core/json/record.h"

namespace qb::api_bridge::neutral {

using Json = json::Json;

// Attributes without a neutral member, ordered by key (ascending bytes).
using Extensions = std::map<std::string, Json, std::less<>>;

// The model API kinds, in their fixed order.
enum class ApiType : std::uint8_t { OpenAiResponses, OpenAiChat, Anthropic, Gemini };
// "openai-responses", "openai-chat", "anthropic", "gemini".
std::string_view api_type_text(ApiType type);

// The author of a message, in its fixed order.
enum class Role : std::uint8_t { Developer, System, User, Assistant, Tool };
// "developer", "system", "user", "assistant", "tool".
std::string_view role_text(Role role);
// The role named exactly (case-sensitive, untrimmed) by one of the five texts, else none.
std::optional<Role> parse_role(std::string_view text);

// Why the model stopped, in its fixed order.
enum class FinishReason : std::uint8_t { Stop, Length, ToolCall, ContentFilter, Error, Unknown };
// The wire string: "stop", "length", "tool_call", "content_filter", "error", "unknown".
std::string_view finish_reason_text(FinishReason reason);
Json serialize(FinishReason reason);
// A JSON string that is exactly one wire string, or an object whose only key is one with the
// value null; anything else fails with the JSON reader's message.
std::expected<FinishReason, std::string> deserialize_finish_reason(const Json& value);

// Token counts of one response.
struct Usage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;

  bool operator==(const Usage&) const = default;
};
// {"inputTokens", "outputTokens", "totalTokens"}, each only when present.
Json serialize(const Usage& usage);

// ---- content blocks ----

struct ContentBlock;

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
struct ImageBlock {
  std::optional<std::string> media_type;
  std::optional<std::string> url;   // a link or a data URL
  std::optional<std::string> data;  // base64 without a data-URL prefix
  Extensions extensions;
  bool operator==(const ImageBlock&) const = default;
};
struct FileBlock {
  std::optional<std::string> media_type;
  std::optional<std::string> filename;
  std::optional<std::string> url;
  std::optional<std::string> data;
  Extensions extensions;
  bool operator==(const FileBlock&) const = default;
};
struct ToolCallBlock {
  std::string id;
  std::string name;
  Json arguments;  // the parsed arguments, or whatever value the provider sent (null for none)
  Extensions extensions;
  bool operator==(const ToolCallBlock&) const = default;
};
struct ToolResultBlock {
  std::string tool_call_id;
  std::vector<ContentBlock> content;
  Extensions extensions;
  bool is_error = false;
  bool operator==(const ToolResultBlock& other) const;
};
struct ReasoningBlock {
  std::optional<std::string> text;
  std::optional<std::string> encrypted;  // opaque reasoning data the provider issued
  Extensions extensions;
  bool operator==(const ReasoningBlock&) const = default;
};
struct UnknownBlock {
  Json raw;
  bool operator==(const UnknownBlock&) const = default;
};

// One piece of message content.
struct ContentBlock : std::variant<TextBlock, ImageBlock, FileBlock, ToolCallBlock, ToolResultBlock,
                                   ReasoningBlock, UnknownBlock> {
  using variant::variant;
  bool operator==(const ContentBlock& other) const {
    return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
  }
};

inline bool ToolResultBlock::operator==(const ToolResultBlock& other) const {
  return tool_call_id == other.tool_call_id && content == other.content &&
         extensions == other.extensions && is_error == other.is_error;
}

// The block's JSON form: "type" first, then its members in order, absent ones left out,
// "extensions" only when not empty, a tool result's "content" only when not empty and
// "isError" only when true.
Json serialize(const ContentBlock& block);

// The block when `blocks` is exactly one text block (which kinds send as a plain string), else
// null.
const TextBlock* lone_text(const std::vector<ContentBlock>& blocks);
TextBlock* lone_text(std::vector<ContentBlock>& blocks);

// The variant beneath a block, as const as the block (for std::visit).
inline const ContentBlock::variant& alternatives(const ContentBlock& block) {
  return block;
}
inline ContentBlock::variant& alternatives(ContentBlock& block) {
  return block;
}

// Encoders are written once for a value they only read and one the caller gives up: `take`
// gives a member of a const value to be copied and a member of an owned one to be moved from.
template <class T>
const T& take(const T& member) {
  return member;
}
// (A const member picks the first: it is the more specialised of the two.)
template <class T>
T&& take(T& member) {
  return std::move(member);
}

// ---- the neutral request ----

struct MessageItem {
  Role role = Role::User;
  std::vector<ContentBlock> content;
  std::optional<std::string> id;
  Extensions extensions;
  bool operator==(const MessageItem&) const = default;
};
// A tool call and a tool result of the conversation carry the same members as their blocks.
using ToolCallItem = ToolCallBlock;
using ToolResultItem = ToolResultBlock;
struct ReasoningItem {
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> encrypted;
  Extensions extensions;
  bool operator==(const ReasoningItem&) const = default;
};
// An input element of the client's kind that has no neutral form.
struct RawItem {
  Json value;
  bool operator==(const RawItem&) const = default;
};

// One element of the conversation a request sends.
using BridgeMessage =
    std::variant<MessageItem, ToolCallItem, ToolResultItem, ReasoningItem, RawItem>;

struct ReasoningSettings {
  std::optional<std::uint64_t> budget_tokens;
  std::optional<std::string> effort;  // as the client named it
  Extensions extensions;              // e.g. "anthropicThinkingType"
  std::optional<bool> enabled;
  bool operator==(const ReasoningSettings&) const = default;
};

// ---- the neutral answer ----

struct ResponseStart {
  std::optional<std::string> id;
  std::optional<std::string> model;
  Extensions extensions;
  bool operator==(const ResponseStart&) const = default;
};
struct MessageStart {
  Role role = Role::Assistant;
  std::string id;
  Extensions extensions;
  bool operator==(const MessageStart&) const = default;
};
struct ContentBlockStart {
  std::uint64_t index = 0;
  ContentBlock block;  // as known when it starts
  bool operator==(const ContentBlockStart&) const = default;
};
struct TextDelta {
  std::uint64_t index = 0;
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ReasoningDelta {
  std::uint64_t index = 0;
  std::string text;
  bool operator==(const ReasoningDelta&) const = default;
};
struct ToolCallDelta {
  std::optional<std::string> name;  // on the first delta of a call, when the provider names it
  std::string id;
  std::string arguments;  // a piece of the arguments' JSON text
  bool operator==(const ToolCallDelta&) const = default;
};
struct ContentBlockStop {
  std::uint64_t index = 0;
  std::optional<ContentBlock> block;
  bool operator==(const ContentBlockStop&) const = default;
};
// The end of a message.
struct Finish {
  std::optional<FinishReason> reason;
  std::optional<Usage> usage;
  Extensions extensions;
  bool operator==(const Finish&) const = default;
};
// The end of the answer.
struct Done {
  std::optional<Usage> usage;
  Extensions extensions;
  bool operator==(const Done&) const = default;
};
struct Error {
  std::string message;
  std::optional<Json> raw;
  bool operator==(const Error&) const = default;
};
// An upstream event or output item with no neutral form.
struct Raw {
  Json value;
  Extensions extensions;
  bool operator==(const Raw&) const = default;
};

using BridgeStreamEvent =
    std::variant<ResponseStart, MessageStart, ContentBlockStart, TextDelta, ReasoningDelta,
                 ToolCallDelta, ContentBlockStop, Finish, Done, Error, Raw>;

// One output frame of a stream encoder: the server writes it as one server-sent event.
struct BridgeSseEvent {
  std::optional<std::string> event;  // the SSE event name, when the encoder names it
  Json data;
  bool operator==(const BridgeSseEvent&) const = default;
};

// ---- errors ----

// The error of every decode and encode operation: a kind and a message; its text is the kind's
// prefix followed by the message.
class BridgeError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedProtocol,
    InvalidRequest,
    InvalidResponse,
    ConversionFailed,
    AdapterFailed,
  };
  BridgeError(Kind kind, std::string detail);

  Kind kind() const { return kind_; }
  // The message without the kind's prefix.
  std::string_view detail() const;
  const std::string& message() const { return text_; }
  const std::string& chained() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
  std::size_t prefix_ = 0;
};
static_assert(errors::Error<BridgeError>);

}  // namespace qb::api_bridge::neutral

// The JSON form of blocks, written by the record layer.
template <>
struct qb::json::Describe<qb::api_bridge::neutral::TextBlock> {
  using T = qb::api_bridge::neutral::TextBlock;
  static constexpr std::string_view name = "TextBlock";
  static constexpr auto fields = std::tuple{field("text", &T::text)};
};
template <>
struct qb::json::Describe<qb::api_bridge::neutral::ImageBlock> {
  using T = qb::api_bridge::neutral::ImageBlock;
  static constexpr std::string_view name = "ImageBlock";
  static constexpr auto fields =
      std::tuple{optional_field("mediaType", &T::media_type), optional_field("url", &T::url),
                 optional_field("data", &T::data),
                 default_field("extensions", &T::extensions, WriteWhen::NotEmpty)};
};
template <>
struct qb::json::Describe<qb::api_bridge::neutral::FileBlock> {
  using T = qb::api_bridge::neutral::FileBlock;
  static constexpr std::string_view name = "FileBlock";
  static constexpr auto fields = std::tuple{
      optional_field("mediaType", &T::media_type), optional_field("filename", &T::filename),
      optional_field("url", &T::url), optional_field("data", &T::data),
      default_field("extensions", &T::extensions, WriteWhen::NotEmpty)};
};
template <>
struct qb::json::Describe<qb::api_bridge::neutral::ToolCallBlock> {
  using T = qb::api_bridge::neutral::ToolCallBlock;
  static constexpr std::string_view name = "ToolCallBlock";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("name", &T::name), field("arguments", &T::arguments),
                 default_field("extensions", &T::extensions, WriteWhen::NotEmpty)};
};
template <>
struct qb::json::Describe<qb::api_bridge::neutral::ToolResultBlock> {
  using T = qb::api_bridge::neutral::ToolResultBlock;
  static constexpr std::string_view name = "ToolResultBlock";
  static constexpr auto fields =
      std::tuple{field("toolCallId", &T::tool_call_id),
                 default_field("content", &T::content, WriteWhen::NotEmpty),
                 default_field("isError", &T::is_error, WriteWhen::NotEmpty),
                 default_field("extensions", &T::extensions, WriteWhen::NotEmpty)};
};
template <>
struct qb::json::Describe<qb::api_bridge::neutral::ReasoningBlock> {
  using T = qb::api_bridge::neutral::ReasoningBlock;
  static constexpr std::string_view name = "ReasoningBlock";
  static constexpr auto fields =
      std::tuple{optional_field("text", &T::text), optional_field("encrypted", &T::encrypted),
                 default_field("extensions", &T::extensions, WriteWhen::NotEmpty)};
};
template <>
struct qb::json::Describe<qb::api_bridge::neutral::UnknownBlock> {
  using T = qb::api_bridge::neutral::UnknownBlock;
  static constexpr std::string_view name = "UnknownBlock";
  static constexpr auto fields = std::tuple{field("raw", &T::raw)};
};
template <>
struct qb::json::Describe<qb::api_bridge::neutral::ContentBlock> {
  static constexpr std::string_view name = "ContentBlock";
  static constexpr std::string_view tag = "type";
  static constexpr std::array variants{
      VariantName{"text", "Text"},
      VariantName{"image", "Image"},
      VariantName{"file", "File"},
      VariantName{"tool_call", "ToolCall"},
      VariantName{"tool_result", "ToolResult"},
      VariantName{"reasoning", "Reasoning"},
      VariantName{"unknown", "Unknown"},
  };
};
template <>
struct qb::json::Describe<qb::api_bridge::neutral::FinishReason> {
  using E = qb::api_bridge::neutral::FinishReason;
  static constexpr std::array values{
      enum_value("stop", E::Stop),          enum_value("length", E::Length),
      enum_value("tool_call", E::ToolCall), enum_value("content_filter", E::ContentFilter),
      enum_value("error", E::Error),        enum_value("unknown", E::Unknown),
  };
};
template <>
struct qb::json::Describe<qb::api_bridge::neutral::Usage> {
  using T = qb::api_bridge::neutral::Usage;
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields = std::tuple{optional_field("inputTokens", &T::input_tokens),
                                            optional_field("outputTokens", &T::output_tokens),
                                            optional_field("totalTokens", &T::total_tokens)};
};
