#pragma once

// Project integrations of an agent in a workspace: the program's skills and its MCP server entry,
// put into the workspace before the agent starts there. This decides whether the workspace may
// have them (never the home directory) and builds the MCP address; the files themselves are
// written by the integration writers.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qb::agents {

// The writers of the project files; each returns success or an error text that is passed on.
struct IntegrationWriters {
  std::function<std::expected<void, std::string>(std::string_view agent_id,
                                                 const std::filesystem::path& workspace)>
      install_skills;
  std::function<std::expected<void, std::string>(
      std::string_view agent_id, const std::filesystem::path& workspace, std::string_view mcp_url)>
      install_mcp_config;
};

// The writers used by default: the agent's skill files and its MCP entry in the workspace.
const IntegrationWriters& default_integration_writers();

// Whether project integrations may go into `workspace`: "workspace does not exist: <path>" when
// it is not an existing directory; no (logged) when it is the home directory; else yes.
std::expected<bool, std::string> project_integrations_allowed(
    std::string_view agent_id, const std::filesystem::path& workspace);

// Installs the agent's skills into the workspace when allowed (success without writing when not).
std::expected<void, std::string> ensure_project_skills(
    std::string_view agent_id, const std::filesystem::path& workspace,
    const IntegrationWriters& writers = default_integration_writers());

// The variable of an agent's environment that its MCP entry takes the token from.
inline constexpr std::string_view kMcpTokenEnv = "QUILLBAY_MCP_TOKEN";

// QUILLBAY_MCP_TOKEN with the stored MCP token, for the environment of an agent started in a
// project; none without an MCP credential.
std::optional<std::pair<std::string, std::string>> mcp_token_env();

// Writes the agent's MCP entry, pointing at http://127.0.0.1:<port>/qb/mcp (the token is not
// part of it: the agent reads it from QUILLBAY_MCP_TOKEN), when allowed and an MCP credential
// exists (success without writing otherwise).
std::expected<void, std::string> ensure_project_mcp_config(
    std::string_view agent_id, const std::filesystem::path& workspace,
    const IntegrationWriters& writers = default_integration_writers());

}  // namespace qb::agents
