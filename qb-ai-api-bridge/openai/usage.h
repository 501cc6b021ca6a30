#pragma once

// The token counts both OpenAI APIs report: Chat Completions under "prompt_tokens" and
// "completion_tokens", Responses under "input_tokens" and "output_tokens". The record keeps the
// keys it does not name in `extra`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/json/record.h"
#include "qb-ai-api-bridge/wire/plain.h"

namespace qb::api_bridge::openai {

struct OpenAiUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  wire::Extra extra;
  bool operator==(const OpenAiUsage&) const = default;

  static std::expected<OpenAiUsage, std::string> deserialize(const json::Json& value);
};

}  // namespace qb::api_bridge::openai

template <>
struct qb::json::Describe<qb::api_bridge::openai::OpenAiUsage> {
  using T = qb::api_bridge::openai::OpenAiUsage;
  static constexpr std::string_view name = "OpenAiUsage";
  static constexpr auto fields = std::tuple{
      optional_field("prompt_tokens", &T::prompt_tokens),
      optional_field("completion_tokens", &T::completion_tokens),
      optional_field("total_tokens", &T::total_tokens),
      optional_field("input_tokens", &T::input_tokens),
      optional_field("output_tokens", &T::output_tokens),
  };
  static constexpr auto extra = &T::extra;
};
