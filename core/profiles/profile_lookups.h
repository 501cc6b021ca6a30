#pragma once

// Small read-only lookups over the stored profiles and the settings: a profile's label and
// provider by id, the saved connections of all profiles, whether a model id names a Claude
// model, and whether the settings' image-input target is complete. Nothing here writes or locks;
// the profile readers are blocking file work.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/settings.h"
#include "core/profiles/agent_connection.h"

namespace qb::profiles {

// The label of the stored profile `id`; none without an id or when load_profile finds nothing.
std::optional<std::string> profile_label(std::optional<std::string_view> id);

struct ProfileProvider {
  std::string id;     // the profile's provider
  std::string label;  // the catalog provider's label, else the provider id itself
  bool operator==(const ProfileProvider&) const = default;
};

// The provider of the stored profile `id`; none without an id or when load_profile finds nothing.
std::optional<ProfileProvider> profile_provider(std::optional<std::string_view> id);

// Every readable profile's "connections" by profile id, for the profiles that have any.
SavedConnections connections_by_profile();

// Whether the model id names an Anthropic Claude model: trimmed, a trailing "[...]" suffix
// dropped ("claude-sonnet-4-5[1m]"), ASCII-lower-cased; false when it contains another family's
// word (deepseek, gemini, glm, gpt, grok, kimi, llama, mimo, minimax, moonshot, nemotron, nvidia,
// openai, qwen); true when it contains "claude" or "anthropic", or is sonnet, opus, haiku, fable
// or mythos alone or followed by "-".
bool is_claude_model_id(std::string_view model_id);

// Enabled, with a non-blank profile id and model, and an API kind that trims to exactly
// "gemini", "anthropic", "openai-chat" or "openai-responses".
bool is_complete_api_target(const config::ImageInputSettings& target);

}  // namespace qb::profiles
