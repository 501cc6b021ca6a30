#pragma once

// The onboarding's view of the configuration and its means to change it: the whole settings
// document, a JSON Patch applied to it with the revision after the save, the installed channel
// plugins, and the removal of the program's global MCP entries and skills from every agent.
// Each body does its file work on the blocking-work pool and answers a JSON value, or the
// failure's text (a failed background job answers that job's own text).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/agents/skills.h"
#include "core/json/json.h"

namespace qb::desktop::onboarding {

using CommandResult = std::expected<json::Json, std::string>;

// get_settings: settings.json as a JSON value of any kind ({"workspaces": []} when missing, {}
// when it cannot be read or parsed).
boost::asio::awaitable<CommandResult> get_settings();

// save_settings {patch}: applies the patch (all or nothing) and answers {"settings", "revision"}.
// The caller announces "launch-config-changed" after a success.
boost::asio::awaitable<CommandResult> save_settings(json::Json patch);

// Stores "onboarded": true in settings.json (inserted last or replaced in place).
boost::asio::awaitable<std::expected<void, std::string>> mark_onboarded();

// list_channel_plugins: the installed channel plugins sorted by id.
boost::asio::awaitable<CommandResult> list_channel_plugins();

// The two removals of one agent's global integrations; the defaults are the real ones.
struct IntegrationRemovers {
  std::function<agents::IntegrationResult(std::string_view)> remove_mcp;
  std::function<agents::IntegrationResult(std::string_view)> remove_skills;
};
const IntegrationRemovers& default_integration_removers();

// Walks the agent catalog in order and runs the asked removals for each agent, collecting
// "<id> legacy MCP: <error>" and "<id> legacy skill: <error>" lines; a failure never stops the
// walk. Answers nothing, or the lines joined by "\n".
std::expected<void, std::string> remove_legacy_integrations(
    bool remove_mcp, bool remove_skills,
    const IntegrationRemovers& removers = default_integration_removers());

// uninstall_agent_integrations {removeMcp, removeSkills}: remove_legacy_integrations on the
// blocking-work pool; answers null.
boost::asio::awaitable<CommandResult> uninstall_agent_integrations(bool remove_mcp,
                                                                   bool remove_skills);

// Runs `job` (answering a CommandResult) on the blocking-work pool; a job that throws answers
// the exception's text.
boost::asio::awaitable<CommandResult> run_blocking_command(std::function<CommandResult()> job);

}  // namespace qb::desktop::onboarding
