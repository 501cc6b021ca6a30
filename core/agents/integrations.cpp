/*
 * Decides whether an agent's skills and MCP entry may be put into a workspace, and hands the work
 * to a pair of replaceable writers. Both ensure functions first ask the same gate, which gives an
 * error, a refusal or permission; a refusal ends in success without a writer being called. The MCP
 * path also needs a stored credential, whose port goes into the URL. Its token leaves separately,
 * through the environment pair.
 */
#include "core/agents/integrations.h"

#include <system_error>

#include <fmt/format.h>

#include "core/agents/mcp.h"
#include "core/agents/skills.h"
#include "core/auth/auth.h"
#include "core/config/paths.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qb::agents {

namespace {

constexpr std::string_view kLogTarget = "agent";

// Flattens the structured error into one text, because the writer interface carries strings.
std::expected<void, std::string> as_text(const IntegrationResult& result) {
  if (!result) return std::unexpected(result.error().chained());
  return {};
}

}  // namespace

const IntegrationWriters& default_integration_writers() {
  // A function-local static, so the returned reference stays valid when it is used as a default
  // argument.
  static const IntegrationWriters writers{
      [](std::string_view agent_id,
         const std::filesystem::path& workspace) -> std::expected<void, std::string> {
        return as_text(skills::install_skills(agent_id, workspace));
      },
      [](std::string_view agent_id, const std::filesystem::path& workspace,
         std::string_view mcp_url) -> std::expected<void, std::string> {
        return as_text(mcp::install_mcp_config(agent_id, workspace, mcp_url));
      },
  };
  return writers;
}

std::expected<bool, std::string> project_integrations_allowed(
    std::string_view agent_id, const std::filesystem::path& workspace) {
  // With the error-code overload a failed lookup yields false instead of throwing, so a directory
  // that cannot be examined is also reported as not existing.
  std::error_code ec;
  if (!std::filesystem::is_directory(workspace, ec)) {
    return std::unexpected("workspace does not exist: " + text::path_display(workspace));
  }
  // Comparing by components lets "/home/u/" match "/home/u", which a plain text comparison would
  // miss. Directories below home are not affected.
  if (config::components_equal(workspace, config::home_dir())) {
    log::info(kLogTarget, "[agent] skipping project integrations for {} in home directory {}",
              agent_id, text::path_display(workspace));
    return false;
  }
  return true;
}

std::expected<void, std::string> ensure_project_skills(std::string_view agent_id,
                                                       const std::filesystem::path& workspace,
                                                       const IntegrationWriters& writers) {
  auto allowed = project_integrations_allowed(agent_id, workspace);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return {};
  return writers.install_skills(agent_id, workspace);
}

std::expected<void, std::string> ensure_project_mcp_config(std::string_view agent_id,
                                                           const std::filesystem::path& workspace,
                                                           const IntegrationWriters& writers) {
  auto allowed = project_integrations_allowed(agent_id, workspace);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return {};
  // Read after the gate, so a refused workspace logs the skip message alone. A missing credential
  // is a success, which lets the agent start go on.
  const auto credential = auth::read_mcp_token();
  if (!credential) {
    log::info(kLogTarget, "[agent] no MCP credential in auth.json; skipping project MCP config");
    return {};
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/qb/mcp", credential->port);
  return writers.install_mcp_config(agent_id, workspace, url);
}

std::optional<std::pair<std::string, std::string>> mcp_token_env() {
  const auto credential = auth::read_mcp_token();
  if (!credential) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(kMcpTokenEnv), credential->token};
}

}  // namespace qb::agents
