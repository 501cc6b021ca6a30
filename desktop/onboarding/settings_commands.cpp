/*
 * Wraps synchronous configuration, plugin and agent integration calls as coroutines. Each command
 * packs its work into a lambda that answers a CommandResult and passes it to run_blocking_command,
 * which runs it on the blocking-work pool and turns exceptions into error text. Work without a
 * result answers a JSON null to fit that one result type. The removal walk is a plain function
 * that takes its removers as a parameter, so it can run without the pool and with other removers.
 */
#include "desktop/onboarding/settings_commands.h"

#include <exception>
#include <utility>
#include <vector>

#include "core/agents/mcp.h"
#include "core/config/settings.h"
#include "core/config/settings_update.h"
#include "core/plugins/registry.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"

namespace qb::desktop::onboarding {

boost::asio::awaitable<CommandResult> run_blocking_command(std::function<CommandResult()> job) {
  // The inner guard turns an exception of the job into an error value where the job runs; the
  // outer one below covers a failure of the hand-over itself. Both convert only types derived from
  // std::exception.
  auto guarded = [job = std::move(job)]() -> CommandResult {
    try {
      return job();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  try {
    co_return co_await rt::spawn_blocking(std::move(guarded));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

boost::asio::awaitable<CommandResult> get_settings() {
  auto read = []() -> CommandResult { return config::read_settings_value_or_empty(); };
  co_return co_await run_blocking_command(std::move(read));
}

boost::asio::awaitable<CommandResult> save_settings(json::Json patch) {
  // The patch moves into the job, so the job owns the data it reads on the other thread.
  auto save = [patch = std::move(patch)]() -> CommandResult {
    auto snapshot = config::patch_settings(patch);
    if (!snapshot) return std::unexpected(snapshot.error().message());
    json::Json answer = json::Json::object();
    // Settings and revision are taken from the same snapshot, so the revision belongs to exactly
    // the document in the answer.
    answer["settings"] = std::move(snapshot->settings);
    answer["revision"] = std::move(snapshot->revision);
    return answer;
  };
  co_return co_await run_blocking_command(std::move(save));
}

boost::asio::awaitable<std::expected<void, std::string>> mark_onboarded() {
  auto mark = []() -> CommandResult {
    auto updated =
        config::update_settings_json([](json::Json& doc) -> std::expected<void, std::string> {
          // Changes one member of the document it is given, which leaves the other settings as
          // they were.
          json::set_member(doc, "onboarded", true);
          return {};
        });
    if (!updated) return std::unexpected(std::move(updated.error()));
    // The null only fills the result type that run_blocking_command needs; it is dropped below.
    return json::Json(nullptr);
  };
  auto marked = co_await run_blocking_command(std::move(mark));
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<CommandResult> list_channel_plugins() {
  auto list = []() -> CommandResult {
    // Starting from an array makes the answer [] and not null when no plugin is installed.
    json::Json all = json::Json::array();
    for (const auto& summary : plugins::plugin_summaries())
      all.push_back(plugins::summary_to_json(summary));
    return all;
  };
  co_return co_await run_blocking_command(std::move(list));
}

const IntegrationRemovers& default_integration_removers() {
  // Built on the first call and kept until the program ends, so the reference can serve as a
  // default argument.
  static const IntegrationRemovers removers{
      [](std::string_view id) { return agents::mcp::remove_global_mcp_config(id); },
      [](std::string_view id) { return agents::skills::remove_global_skills(id); }};
  return removers;
}

std::expected<void, std::string> remove_legacy_integrations(bool remove_mcp, bool remove_skills,
                                                            const IntegrationRemovers& removers) {
  std::vector<std::string> lines;
  for (const auto& agent : resources::agent_defs()) {
    const std::string id(agent.id);
    // The two removals are independent: when the MCP removal fails, the skills of the same agent
    // are still removed. With both flags false the walk does nothing and succeeds.
    if (remove_mcp) {
      if (auto removed = removers.remove_mcp(id); !removed)
        lines.push_back(id + " legacy MCP: " + removed.error().chained());
    }
    if (remove_skills) {
      if (auto removed = removers.remove_skills(id); !removed)
        lines.push_back(id + " legacy skill: " + removed.error().chained());
    }
  }
  if (lines.empty()) return {};
  std::string joined;
  for (const auto& line : lines) {
    // The line break goes only between entries, so a single failure stays one line without a
    // trailing break.
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return std::unexpected(std::move(joined));
}

boost::asio::awaitable<CommandResult> uninstall_agent_integrations(bool remove_mcp,
                                                                   bool remove_skills) {
  auto remove = [remove_mcp, remove_skills]() -> CommandResult {
    auto removed = remove_legacy_integrations(remove_mcp, remove_skills);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return json::Json(nullptr);
  };
  co_return co_await run_blocking_command(std::move(remove));
}

}  // namespace qb::desktop::onboarding
