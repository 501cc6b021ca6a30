/*
 * Declares plain records for chat bodies and, below them, a Describe specialization per JSON
 * record that maps keys to members. Reading starts at a request, message, response or chunk and
 * descends through the nested records' own tables, so a member takes part only if its table lists
 * it. The kind of table entry decides what a missing or null key does: field demands a value,
 * optional_field turns both into nullopt, and default_field leaves a missing key empty but rejects
 * null. Keys outside the table land in that record's extra.
 */
#pragma once

// The bodies of the Chat Completions API: the client's request, the upstream's whole response
// and stream chunks. Every record keeps the keys it does not name in `extra`; only a message
// (with its tool calls) is also written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/openai/content.h"
#include "qb-ai-api-bridge/openai/usage.h"

namespace qb::api_bridge::openai_chat {

struct ChatFunctionCall {
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // JSON text; only a string is taken
  wire::Extra extra;
  bool operator==(const ChatFunctionCall&) const = default;
};

// All named keys are optional, so a streamed fragment such as {"index":0} reads as well as a
// complete call.
struct ChatToolCall {
  std::optional<std::uint64_t> index;  // the call's position in a streamed delta
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<ChatFunctionCall> function;
  wire::Extra extra;
  bool operator==(const ChatToolCall&) const = default;
};

struct ChatMessage {
  // A missing key and a null both fail the read, and with it the whole enclosing body.
  std::string role;                              // required; any string
  std::optional<openai::OpenAiContent> content;  // null counts as absent
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  // Empty when the key is missing, but a null fails the read; compat::null_tool_calls_to_empty can
  // replace the null beforehand.
  std::vector<ChatToolCall> tool_calls;
  wire::Extra extra;
  bool operator==(const ChatMessage&) const = default;

  static std::expected<ChatMessage, std::string> deserialize(const json::Json& value);
  // Named keys in order (absent ones and an empty "tool_calls" left out), then `extra`.
  json::Json serialize() const;
};

// Differs from ChatMessage in that role may be missing, so {} is a valid delta. "refusal" is a
// named key here, whereas in a ChatMessage it ends up in extra.
struct ChatMessageDelta {
  std::optional<std::string> role;
  std::optional<openai::OpenAiContent> content;
  std::vector<ChatToolCall> tool_calls;
  std::optional<std::string> refusal;
  wire::Extra extra;
};

// Serves whole responses and chunks alike. Nothing requires message or delta to be present, so
// test them before dereferencing.
struct ChatChoice {
  std::optional<std::uint64_t> index;
  std::optional<ChatMessage> message;
  std::optional<ChatMessageDelta> delta;
  // Any string is kept, including values this code does not know.
  std::optional<std::string> finish_reason;
  wire::Extra extra;
};

struct ChatCompletionRequest {
  std::optional<std::string> model;
  std::vector<ChatMessage> messages;
  // Entries stay raw JSON, so even one that is no object, such as 3, does not fail the request
  // here.
  std::vector<json::Json> tools;
  // Raw JSON with its key order kept; an explicit null reads as absent.
  std::optional<json::Json> tool_choice;
  std::optional<bool> stream;
  // A JSON integer is accepted, so 1 reads as 1.0, but a string such as "1" is an error.
  std::optional<double> temperature;
  std::optional<double> top_p;
  // Takes only non-negative integers: 1024.0, 1e3 and -1 are all errors. Zero is a value of its
  // own, distinct from absent.
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  wire::Extra extra;

  static std::expected<ChatCompletionRequest, std::string> deserialize(const json::Json& value);
};

// The members of a whole response and of a stream chunk.
struct ChatCompletionBody {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::vector<ChatChoice> choices;
  // A null usage, as a chunk may carry, reads as absent.
  std::optional<openai::OpenAiUsage> usage;
  wire::Extra extra;
};

// Adds no data to the body; the separate type lets errors name the response instead of the chunk.
struct ChatCompletionResponse : ChatCompletionBody {
  static std::expected<ChatCompletionResponse, std::string> deserialize(const json::Json& value);
};

// The data of one upstream stream event.
struct ChatCompletionChunk : ChatCompletionBody {
  static std::expected<ChatCompletionChunk, std::string> deserialize(const json::Json& value);
};

}  // namespace qb::api_bridge::openai_chat

template <>
struct qb::json::Describe<qb::api_bridge::openai_chat::ChatFunctionCall> {
  using T = qb::api_bridge::openai_chat::ChatFunctionCall;
  // Appears in the error when the JSON value is not an object, as in "expected struct
  // ChatCompletionRequest", so changing it changes error texts.
  static constexpr std::string_view name = "ChatFunctionCall";
  static constexpr auto fields =
      std::tuple{optional_field("name", &T::name), optional_field("arguments", &T::arguments)};
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::openai_chat::ChatToolCall> {
  using T = qb::api_bridge::openai_chat::ChatToolCall;
  static constexpr std::string_view name = "ChatToolCall";
  // The order here is also the written order, so a call given as function, type, id, index is
  // written as index, id, type, function, then its extra keys.
  static constexpr auto fields =
      std::tuple{optional_field("index", &T::index), optional_field("id", &T::id),
                 optional_field("type", &T::type), optional_field("function", &T::function)};
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::openai_chat::ChatMessage> {
  using T = qb::api_bridge::openai_chat::ChatMessage;
  static constexpr std::string_view name = "ChatMessage";
  // Reordering these entries changes the JSON that serialize produces. NotEmpty keeps an empty
  // "tool_calls" from being written, so a message read with [] is written without the key.
  static constexpr auto fields = std::tuple{
      field("role", &T::role),
      optional_field("content", &T::content),
      optional_field("name", &T::name),
      optional_field("tool_call_id", &T::tool_call_id),
      default_field("tool_calls", &T::tool_calls, WriteWhen::NotEmpty),
  };
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::openai_chat::ChatMessageDelta> {
  using T = qb::api_bridge::openai_chat::ChatMessageDelta;
  static constexpr std::string_view name = "ChatMessageDelta";
  // "tool_call_id" has no entry here, so in a delta it goes to extra.
  static constexpr auto fields = std::tuple{
      optional_field("role", &T::role), optional_field("content", &T::content),
      default_field("tool_calls", &T::tool_calls), optional_field("refusal", &T::refusal)};
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::openai_chat::ChatChoice> {
  using T = qb::api_bridge::openai_chat::ChatChoice;
  static constexpr std::string_view name = "ChatChoice";
  static constexpr auto fields = std::tuple{
      optional_field("index", &T::index), optional_field("message", &T::message),
      optional_field("delta", &T::delta), optional_field("finish_reason", &T::finish_reason)};
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::openai_chat::ChatCompletionRequest> {
  using T = qb::api_bridge::openai_chat::ChatCompletionRequest;
  static constexpr std::string_view name = "ChatCompletionRequest";
  // No entry is mandatory, so {} reads as a request without messages; a caller that needs a model
  // or messages has to check for them.
  static constexpr auto fields = std::tuple{
      optional_field("model", &T::model),
      default_field("messages", &T::messages),
      default_field("tools", &T::tools),
      optional_field("tool_choice", &T::tool_choice),
      optional_field("stream", &T::stream),
      optional_field("temperature", &T::temperature),
      optional_field("top_p", &T::top_p),
      optional_field("max_tokens", &T::max_tokens),
      optional_field("max_completion_tokens", &T::max_completion_tokens),
  };
  static constexpr auto extra = &T::extra;
};
namespace qb::api_bridge::openai_chat::detail {
// A response and a chunk read alike; only their names in errors differ.
struct ChatCompletionBodyFields {
  using T = ChatCompletionBody;
  // Pointers to members of the base also apply to objects of a derived class, which is why one
  // table can fill both the response and the chunk.
  static constexpr auto fields = std::tuple{
      json::optional_field("id", &T::id), json::optional_field("model", &T::model),
      json::default_field("choices", &T::choices), json::optional_field("usage", &T::usage)};
  static constexpr auto extra = &T::extra;
};
}  // namespace qb::api_bridge::openai_chat::detail

template <>
struct qb::json::Describe<qb::api_bridge::openai_chat::ChatCompletionResponse>
    : qb::api_bridge::openai_chat::detail::ChatCompletionBodyFields {
  // fields and extra are inherited, so a key added to the shared table takes effect for both body
  // types.
  static constexpr std::string_view name = "ChatCompletionResponse";
};
template <>
struct qb::json::Describe<qb::api_bridge::openai_chat::ChatCompletionChunk>
    : qb::api_bridge::openai_chat::detail::ChatCompletionBodyFields {
  static constexpr std::string_view name = "ChatCompletionChunk";
};
