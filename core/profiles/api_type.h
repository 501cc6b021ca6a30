#pragma once

// The model API kinds a profile can serve, and their wire names. A profile's "api_configs" is
// keyed by these names; the profile record itself accepts any key.

#include <array>
#include <optional>
#include <string_view>

#include "core/json/record.h"

namespace qb::profiles {

enum class ApiType { OpenaiResponses, OpenaiChat, Anthropic, Gemini };

inline constexpr std::array<ApiType, 4> kApiTypes = {ApiType::OpenaiResponses, ApiType::OpenaiChat,
                                                     ApiType::Anthropic, ApiType::Gemini};

// "openai-responses", "openai-chat", "anthropic" or "gemini".
std::string_view api_type_name(ApiType type);

// The kind with exactly this wire name (case-sensitive), or none.
std::optional<ApiType> api_type_from_name(std::string_view name);

}  // namespace qb::profiles

template <>
struct qb::json::Describe<qb::profiles::ApiType> {
  using E = qb::profiles::ApiType;
  static constexpr std::string_view name = "ApiType";
  static constexpr auto values = std::array{
      enum_value("openai-responses", E::OpenaiResponses),
      enum_value("openai-chat", E::OpenaiChat),
      enum_value("anthropic", E::Anthropic),
      enum_value("gemini", E::Gemini),
  };
};
