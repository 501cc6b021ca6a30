/*
 * Serves the agent endpoints as coroutines that end in a ready HTTP response. The agent list is
 * built on the blocking pool from the settings and the agent definitions, and is written through
 * the records described below. The other two handlers reach the workspace manager through the
 * server state and await its thread runtimes: one turns them into a JSON payload, the other looks
 * for its thread among them before it stops the host. Without a manager the listing is an empty
 * array and the stop answers 404.
 */
#include "server/api/agents.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/log/log.h"
#include "core/resources/agents.h"
#include "server/api/answers.h"
#include "server/ws/domains_payloads.h"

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

namespace qb::server::api::agents {

namespace asio = boost::asio;
namespace prefs = ::qb::agents::preferences;
using web_server::Request;
using web_server::Response;
using web_server::WebServerState;

namespace {

// Null when the state has no channels, so callers test it before use. The shared pointer they hold
// keeps the manager alive while a handler is suspended.
std::shared_ptr<workspace::manager::WorkspaceManager> workspaces_of(const WebServerState& state) {
  return state.channels ? state.channels->workspaces : nullptr;
}

// The enabled agents of settings.json (read afresh) and the launcher's default agent.
AgentsConfig agents_config() {
  auto [settings, stored] = prefs::load_settings_with_prefs();
  AgentsConfig config;
  for (const auto& id : settings.enabled_agents) {
    const resources::AgentDef* agent = resources::agent_def(id);
    // An enabled id without a definition is left out; the rest keep the order of the settings.
    if (agent == nullptr) continue;
    config.agents.push_back(
        {agent->id, agent->display_name, agent->description, agent->requires_profile});
  }
  config.default_agent = prefs::resolve_agent_id(stored, settings);
  return config;
}

}  // namespace

boost::asio::awaitable<web_server::Response> list_agents(
    const web_server::WebServerState& /*state*/, web_server::Request& /*request*/) {
  // The return type is spelled out because run_blocking accepts only an expected; a throw from
  // loading the settings becomes its 500.
  auto job = []() -> std::expected<AgentsConfig, ApiError> { return agents_config(); };
  co_return answer(co_await run_blocking(std::move(job)));
}

asio::awaitable<Response> agent_runtimes(const WebServerState& state, Request& request) {
  (void)request;
  const auto manager = workspaces_of(state);
  if (!manager) co_return web_server::json_response(200, "[]");
  auto views = co_await manager->list_thread_runtimes();
  // Named: g++ 12 mis-moves lambdas built inside a co_await expression.
  auto job = [views = std::move(views)] { return ws::domains::agents_runtime_payload(views); };
  auto payload = co_await run_bounded(std::move(job));
  // A payload that threw or took over 30 seconds is answered like an idle server, 200 with an
  // empty array; only the log tells the two apart.
  if (!payload) log::warn("server::api", "agents runtime listing failed or timed out");
  co_return json_value_answer(payload ? *payload : json::Json::array());
}

asio::awaitable<Response> shutdown_thread_host(const WebServerState& state, Request& request) {
  const std::string thread_id(request.param("thread_id"));
  const auto manager = workspaces_of(state);
  const auto missing = web_server::text_response(404, "No live host for thread " + thread_id);
  if (!manager) co_return missing;
  const auto views = co_await manager->list_thread_runtimes();
  const bool live = std::ranges::any_of(
      views, [&](const auto& view) { return view.status.thread_id.as_str() == thread_id; });
  if (!live) co_return missing;
  // The host may have gone since the listing was taken; a failed or empty lookup skips the stop
  // and the answer is still 200.
  auto handle = co_await manager->runtime_registry().get(workspace::WorkspaceThreadId(thread_id));
  if (handle && *handle) co_await (**handle)->stop();
  co_return web_server::text_response(200, "Host stopped for thread " + thread_id);
}

}  // namespace qb::server::api::agents
