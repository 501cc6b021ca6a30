#pragma once

// What detection needs to know about the agent definitions of the embedded agent catalog.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::agents::detection {

struct DefinitionInfo {
  std::string id;
  std::string launch_command;  // the definition's launch command on this platform; may be empty
  bool direct_only = false;    // opened directly, never resolved to a detected executable
  std::vector<std::string> platforms;  // empty: every platform
};

// The definition whose id equals `agent_id` exactly (no aliases, case-sensitive).
std::optional<DefinitionInfo> definition_info(std::string_view agent_id);

// Every definition, in catalog order.
std::vector<DefinitionInfo> definition_infos();

// Whether the definition runs on the platform named `platform` ("linux"): its platform list is
// empty or holds that name.
bool supports_platform(const DefinitionInfo& def, std::string_view platform);

}  // namespace qb::agents::detection
