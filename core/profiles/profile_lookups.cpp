/*
 * Answers small questions about stored profiles, model ids and the image-input target. The label
 * and provider lookups load one profile per call and fold a missing id and a failed load into the
 * same empty answer, while connections_by_profile goes through the whole folder. The model and
 * target checks work on their arguments alone.
 */
#include "core/profiles/profile_lookups.h"

#include <algorithm>
#include <array>

#include "core/profiles/catalog.h"
#include "core/profiles/profile_files.h"
#include "core/text/unicode.h"

namespace qb::profiles {
namespace {

std::string_view trim(std::string_view text) {
  return text::trim_unicode_whitespace(text);
}

bool non_blank(const std::optional<std::string>& text) {
  return text && !trim(*text).empty();
}

std::optional<ProfileDef> stored_profile(std::optional<std::string_view> id) {
  if (!id) return std::nullopt;
  return load_profile(*id);
}

// "base[suffix]" without its suffix, when the base is not blank.
std::string_view without_bracket_suffix(std::string_view s) {
  // Cuts at the first '[' provided the text ends in ']': "a[1][2]" gives "a", "a[1]b" stays whole,
  // and so does "[1m]", whose base is blank. The result is a view into s.
  const std::size_t open = s.find('[');
  if (open == std::string_view::npos || open + 1 == s.size() || s.back() != ']') return s;
  const std::string_view base = trim(s.substr(0, open));
  return base.empty() ? s : base;
}

bool contains_any(std::string_view s, std::span<const std::string_view> words) {
  return std::ranges::any_of(
      words, [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

}  // namespace

std::optional<std::string> profile_label(std::optional<std::string_view> id) {
  auto profile = stored_profile(id);
  if (!profile) return std::nullopt;
  return std::move(profile->label);
}

std::optional<ProfileProvider> profile_provider(std::optional<std::string_view> id) {
  auto profile = stored_profile(id);
  if (!profile) return std::nullopt;
  const ProviderCatalog* provider = catalog::find_provider(profile->provider);
  // Taken before the next line moves profile->provider away, since an unknown provider uses that
  // id as its label.
  std::string label = provider != nullptr ? provider->label : profile->provider;
  return ProfileProvider{std::move(profile->provider), std::move(label)};
}

SavedConnections connections_by_profile() {
  SavedConnections saved;
  for (auto& profile : schema::load_profile_dir()) {
    if (profile.connections.empty()) continue;
    saved.insert_or_assign(profile.id, std::move(profile.connections));
  }
  return saved;
}

bool is_claude_model_id(std::string_view model_id) {
  static constexpr std::array<std::string_view, 14> kOtherFamilies = {
      "deepseek", "gemini",  "glm",      "gpt",      "grok",   "kimi",   "llama",
      "mimo",     "minimax", "moonshot", "nemotron", "nvidia", "openai", "qwen"};
  static constexpr std::array<std::string_view, 2> kClaudeWords = {"claude", "anthropic"};
  static constexpr std::array<std::string_view, 5> kShortNames = {"sonnet", "opus", "haiku",
                                                                  "fable", "mythos"};
  // Trimming comes first, or a trailing space would hide the closing bracket. Words inside the
  // suffix do not count: "claude[gpt]" is reduced to "claude" and accepted.
  const std::string s = text::ascii_lower(without_bracket_suffix(trim(model_id)));
  if (contains_any(s, kOtherFamilies)) return false;
  if (contains_any(s, kClaudeWords)) return true;
  return std::ranges::any_of(kShortNames, [&](std::string_view name) {
    // In "opus-4" the character at index 4 is '-', so it matches; "opus4" has '4' there and does
    // not. The size test keeps the index in range.
    return s == name || (s.starts_with(name) && s.size() > name.size() && s[name.size()] == '-');
  });
}

bool is_complete_api_target(const config::ImageInputSettings& target) {
  static constexpr std::array<std::string_view, 4> kApiKinds = {"gemini", "anthropic",
                                                                "openai-chat", "openai-responses"};
  if (!target.enabled || !non_blank(target.profile_id) || !non_blank(target.model)) return false;
  // api_type is tested before it is dereferenced. Case matters, and nothing here checks that the
  // profile exists.
  return target.api_type && std::ranges::find(kApiKinds, trim(*target.api_type)) != kApiKinds.end();
}

}  // namespace qb::profiles
