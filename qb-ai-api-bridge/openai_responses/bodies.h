/*
 * Pairs each record with a json::Describe specialisation that maps JSON keys to its members. The
 * deserialize functions read through these tables, and ResponsesItem::serialize writes through its
 * own. A new member therefore needs an entry in its table as well, or its key will land in extra.
 * The specialisations stand after the records because they take the addresses of their members.
 */
#pragma once

// The bodies of the Responses API: the client's request with its input items, the upstream's
// response (also the "response" of stream events) and stream events. Every record keeps the
// keys it does not name in `extra`; only an item is also written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qb-ai-api-bridge/openai/content.h"
#include "qb-ai-api-bridge/openai/usage.h"

namespace qb::api_bridge::openai_responses {

// One item of a request's input or a response's output: a message, a reasoning item, a function
// call, a function call output or an item of any other type.
struct ResponsesItem {
  std::optional<std::string> id;
  // May be absent: a message can be recognised by its role alone.
  std::optional<std::string> type;
  std::optional<std::string> role;
  std::optional<openai::OpenAiContent> content;
  // Ties a function call to its output; distinct from the item's own id.
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  // Held as JSON because it may arrive as text containing JSON or as a direct value such as
  // {"q":1}.
  std::optional<json::Json> arguments;
  // Any JSON value is accepted here, for instance a string or a list of parts.
  std::optional<json::Json> output;
  wire::Extra extra;  // "status", "summary", "encrypted_content", ...
  bool operator==(const ResponsesItem&) const = default;

  // One named key of the wrong type fails the whole item: {"id":5} gives an error, not an item
  // without an id.
  static std::expected<ResponsesItem, std::string> deserialize(const json::Json& value);
  json::Json serialize() const;
};

// A request's "input", read as the first form that fits: a string, a list of items, null, or any
// other value held unchanged. Reading it never fails.
struct ResponsesInput
    : std::variant<std::string, std::vector<ResponsesItem>, std::monostate, json::Json> {
  using variant::variant;
  // Forms are tried in the order of the variant's alternatives. Json accepts any value, so it must
  // stay last or it would hide the others.
  static ResponsesInput deserialize(const json::Json& value);
};

// Must be an object in the request: a bare "high" in its place fails the read of the whole
// request.
struct OpenAiReasoning {
  std::optional<std::string> effort;
  std::optional<json::Json> summary;
  wire::Extra extra;

  static std::expected<OpenAiReasoning, std::string> deserialize(const json::Json& value);
};

struct ResponsesRequest {
  std::optional<std::string> model;
  // A null in the request leaves this optional empty instead of holding the monostate form.
  std::optional<ResponsesInput> input;
  std::optional<openai::OpenAiContent> instructions;
  // Elements stay unparsed, so an unusual tool does not fail the request. A missing key gives an
  // empty list, but null is an error.
  std::vector<json::Json> tools;
  std::optional<json::Json> tool_choice;
  std::optional<bool> stream;
  std::optional<double> temperature;
  std::optional<double> top_p;
  // Must be written as a non-negative integer: 0 is kept as a real value, while -1, 1.5 and even
  // 1e3 are rejected.
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<OpenAiReasoning> reasoning;
  wire::Extra extra;

  static std::expected<ResponsesRequest, std::string> deserialize(const json::Json& value);
};

struct ResponsesResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> status;
  // Each element must read as an item; one that does not fails the whole response.
  std::vector<ResponsesItem> output;
  std::optional<openai::OpenAiUsage> usage;
  // An explicit null reads as no error, so presence alone tells whether one was reported.
  std::optional<json::Json> error;
  // Holds keys without a member here, such as "incomplete_details".
  wire::Extra extra;

  static std::expected<ResponsesResponse, std::string> deserialize(const json::Json& value);
};

// One flat record for all event types. Members an event does not carry stay unset, so a consumer
// must test them before use.
struct ResponsesStreamEvent {
  std::optional<std::string> type;
  std::optional<std::uint64_t> sequence_number;
  std::optional<std::string> item_id;
  std::optional<std::uint64_t> output_index;
  std::optional<std::uint64_t> content_index;
  // Kept as JSON, so a delta that is not a string does not fail the read.
  std::optional<json::Json> delta;
  std::optional<ResponsesResponse> response;
  std::optional<ResponsesItem> item;
  std::optional<json::Json> error;
  wire::Extra extra;

  static std::expected<ResponsesStreamEvent, std::string> deserialize(const json::Json& value);
};

}  // namespace qb::api_bridge::openai_responses

template <>
struct qb::json::Describe<qb::api_bridge::openai_responses::ResponsesItem> {
  using T = qb::api_bridge::openai_responses::ResponsesItem;
  // Appears in error messages, as in "expected struct ResponsesItem", so changing it changes the
  // texts the tests compare.
  static constexpr std::string_view name = "ResponsesItem";
  // The order here is the order in which serialize writes the named keys; the extra keys follow
  // them.
  static constexpr auto fields = std::tuple{
      optional_field("id", &T::id),
      optional_field("type", &T::type),
      optional_field("role", &T::role),
      optional_field("content", &T::content),
      optional_field("call_id", &T::call_id),
      optional_field("name", &T::name),
      optional_field("arguments", &T::arguments),
      optional_field("output", &T::output),
  };
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::openai_responses::ResponsesInput> {
  static constexpr std::string_view name = "ResponsesInput";
  // No key tells the forms apart, so the reader picks one by trying them.
  static constexpr bool untagged = true;
};
template <>
struct qb::json::Describe<qb::api_bridge::openai_responses::OpenAiReasoning> {
  using T = qb::api_bridge::openai_responses::OpenAiReasoning;
  static constexpr std::string_view name = "OpenAiReasoning";
  static constexpr auto fields =
      std::tuple{optional_field("effort", &T::effort), optional_field("summary", &T::summary)};
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::openai_responses::ResponsesRequest> {
  using T = qb::api_bridge::openai_responses::ResponsesRequest;
  static constexpr std::string_view name = "ResponsesRequest";
  // optional_field treats null like a missing key. default_field, used for "tools", allows a
  // missing key but rejects null.
  static constexpr auto fields = std::tuple{
      optional_field("model", &T::model),
      optional_field("input", &T::input),
      optional_field("instructions", &T::instructions),
      default_field("tools", &T::tools),
      optional_field("tool_choice", &T::tool_choice),
      optional_field("stream", &T::stream),
      optional_field("temperature", &T::temperature),
      optional_field("top_p", &T::top_p),
      optional_field("max_output_tokens", &T::max_output_tokens),
      optional_field("reasoning", &T::reasoning),
  };
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::openai_responses::ResponsesResponse> {
  using T = qb::api_bridge::openai_responses::ResponsesResponse;
  static constexpr std::string_view name = "ResponsesResponse";
  // "output" is a default_field, so a response without it has an empty list.
  static constexpr auto fields = std::tuple{
      optional_field("id", &T::id),         optional_field("model", &T::model),
      optional_field("status", &T::status), default_field("output", &T::output),
      optional_field("usage", &T::usage),   optional_field("error", &T::error),
  };
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::openai_responses::ResponsesStreamEvent> {
  using T = qb::api_bridge::openai_responses::ResponsesStreamEvent;
  static constexpr std::string_view name = "ResponsesStreamEvent";
  static constexpr auto fields = std::tuple{
      optional_field("type", &T::type),
      optional_field("sequence_number", &T::sequence_number),
      optional_field("item_id", &T::item_id),
      optional_field("output_index", &T::output_index),
      optional_field("content_index", &T::content_index),
      optional_field("delta", &T::delta),
      optional_field("response", &T::response),
      optional_field("item", &T::item),
      optional_field("error", &T::error),
  };
  static constexpr auto extra = &T::extra;
};
