/*
 * Chooses the bridge's upstream kind from a table: the first row that matches both the agent and
 * its own kind decides, and the first kind of that row's list that the profile offers is returned.
 */
#include "core/profiles/bridge_default.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qb::profiles {
namespace {

struct PreferenceRow {
  std::vector<std::string_view> agents;
  std::vector<std::string_view> own_kinds;
  std::vector<std::string_view> preference;
};

// pi and opencode stand in two rows, told apart by their own kind. No pair of agent and own kind
// may match two rows, or the later one would be unreachable. Own kinds come last in a list, and
// gemini's list omits its own.
const std::array<PreferenceRow, 4>& preference_rows() {
  static const std::array<PreferenceRow, 4> rows = {{
      {{"gemini"}, {"gemini"}, {"openai-chat", "openai-responses", "anthropic"}},
      {{"claude", "claude-desktop", "pi", "opencode"},
       {"anthropic"},
       {"openai-responses", "gemini", "openai-chat", "anthropic"}},
      {{"codex", "codex-desktop"},
       {"openai-responses"},
       {"anthropic", "gemini", "openai-chat", "openai-responses"}},
      {{"pi", "opencode"},
       {"openai-chat", "openai-responses"},
       {"anthropic", "gemini", "openai-chat", "openai-responses"}},
  }};
  return rows;
}

bool contains(const std::vector<std::string_view>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::optional<std::string> default_bridge_api_type(std::span<const std::string> offered,
                                                   std::string_view agent_id,
                                                   std::string_view own_api_type) {
  for (const auto& row : preference_rows()) {
    if (!contains(row.agents, agent_id) || !contains(row.own_kinds, own_api_type)) continue;
    for (std::string_view wanted : row.preference) {
      if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) {
        return std::string(wanted);
      }
    }
    // A matched row is final, so gemini offered only "gemini" gets none.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qb::profiles
