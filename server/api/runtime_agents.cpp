/*
 * Answers the agent listing: the enabled agents that have a definition, plus the id of the default
 * agent. agents_config gathers both from one load of settings and launcher preferences,
 * list_agents hands it to run_blocking as a job, and the Describe specialisations give the JSON
 * keys of the result.
 */
#include <algorithm>

#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/resources/agents.h"
#include "server/api/answers.h"
#include "server/api/runtime.h"

namespace qb::server::api {

struct AgentInfo {
  std::string id;
  std::string name;
  std::string description;
  bool requires_profile = false;
};

struct AgentsConfig {
  std::vector<AgentInfo> agents;
  std::string default_agent;
};

}  // namespace qb::server::api

namespace qb::json {

template <>
struct Describe<server::api::AgentInfo> {
  using R = server::api::AgentInfo;
  static constexpr std::string_view name = "AgentInfo";
  // Each entry ties a JSON key to a member, so renaming a member need not change the key.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("description", &R::description),
      field("requires_profile", &R::requires_profile),
  };
};

template <>
struct Describe<server::api::AgentsConfig> {
  using R = server::api::AgentsConfig;
  static constexpr std::string_view name = "AgentsConfig";
  static constexpr auto fields = std::tuple{
      field("agents", &R::agents),
      field("default_agent", &R::default_agent),
  };
};

}  // namespace qb::json

namespace qb::server::api::runtime {

namespace {

// The enabled agents of settings.json (read afresh) and the launcher's default agent.
AgentsConfig agents_config() {
  auto [settings, prefs] = agents::preferences::load_settings_with_prefs();
  AgentsConfig config;
  for (const auto& id : settings.enabled_agents) {
    const resources::AgentDef* agent = resources::agent_def(id);
    // Enabled ids with no definition are skipped, so the list can be shorter than the setting.
    if (agent == nullptr) continue;
    config.agents.push_back(
        {agent->id, agent->display_name, agent->description, agent->requires_profile});
  }
  // Resolved from the preferences and settings, not from the list just built.
  config.default_agent = agents::preferences::resolve_agent_id(prefs, settings);
  return config;
}

}  // namespace

boost::asio::awaitable<web_server::Response> list_agents(
    const web_server::WebServerState& /*state*/, web_server::Request& /*request*/) {
  // The return type is spelled out because a deduced one would be a plain AgentsConfig, with no
  // place for an ApiError.
  auto job = []() -> std::expected<AgentsConfig, ApiError> { return agents_config(); };
  co_return answer(co_await run_blocking(std::move(job)));
}

}  // namespace qb::server::api::runtime
