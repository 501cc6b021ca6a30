#pragma once

// The working directory an agent's launcher preference names, if any.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/agents/preferences/launcher.h"

namespace qb::agents::preferences {

// The workspace directory of the agent's entry (looked up by canonical id: the catalog agent's id
// for an id or alias it knows, else the id as given, compared exactly); none when there is no
// entry, no directory, or an empty one. Unlike agent_workspace there is no fallback.
std::optional<std::filesystem::path> agent_workspace_preference(const AgentsPrefsFile& prefs,
                                                                std::string_view agent_id);

}  // namespace qb::agents::preferences
