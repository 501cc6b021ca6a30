#pragma once

// The program's MCP server entry in agents' configuration files: written into the file an agent
// reads inside a workspace, and removed from the global files under the home directory where
// earlier versions put it. Every operation is blocking file work on the calling thread and logs
// under "common::agent::mcp".
//
// The entries name the endpoint's address only: the catalog's templates have the agent read the
// MCP token from its environment (QUILLBAY_MCP_TOKEN), so no token is ever written into a file.
// Files are replaced atomically and keep their mode. A symbolic link on the way to a project
// file is refused. When a global file is a symbolic link (as dotfile managers make them) the
// file the link points to is rewritten and the link stays.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/skills.h"
#include "core/json/json.h"

namespace qb::agents::mcp {

// The name of the program's entry in an agent's map of MCP servers.
inline constexpr std::string_view kServerName = "quillbay";

// Writes the entry of `agent_id` (its catalog template with `mcp_url` put into its strings) into
// the agent's project file in `workspace`: ".mcp.json" for "claude", else the agent's
// settings path. Agents without an MCP key are left alone.
IntegrationResult install_mcp_config(std::string_view agent_id,
                                     const std::filesystem::path& workspace,
                                     std::string_view mcp_url);

// The file that holds the agent's entry in `workspace`; none for an agent without an MCP key.
std::optional<std::filesystem::path> project_config_path(std::string_view agent_id,
                                                         const std::filesystem::path& workspace);

// Removes the program's entry from the agent's project file `path` (its format the agent's), as
// the global removal does; a file that cannot be examined is left alone.
IntegrationResult remove_project_entry(std::string_view agent_id,
                                       const std::filesystem::path& path);

// Removes the program's entries from the agent's global configuration files.
IntegrationResult remove_global_mcp_config(std::string_view agent_id);

// Removes every managed entry of the object `mcp_key` in the JSON file `path`; a file that
// cannot be examined is left alone, and nothing is written when nothing was removed.
IntegrationResult remove_json_mcp_entries(const std::filesystem::path& path,
                                          std::string_view mcp_key, std::string_view agent_id);

// Whether an entry of an MCP server map belongs to the program: its key is "quillbay", or its
// value has "metadata": "quillbay" or "_quillbay": {"managed": true}.
bool is_managed_mcp_entry(std::string_view key, const json::Json& value);

}  // namespace qb::agents::mcp

namespace qb::agents {

// Removes what earlier versions wrote under the home directory for every catalog agent: MCP
// entries when `remove_mcp`, skills when `remove_skills`. Every agent is tried; the error holds
// one line per failure ("<id> legacy MCP: <error>", "<id> legacy skill: <error>").
IntegrationResult uninstall_legacy_integrations(bool remove_mcp, bool remove_skills);

}  // namespace qb::agents
