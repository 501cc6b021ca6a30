/*
 * Turns a profile id and an agent id into the environment and arguments for starting that agent.
 * prepare_agent_launch runs the chain: load the profile, resolve the connection, render, write the
 * files, apply the proxy, then add the launch variables. render_launch picks the direct or the
 * bridge path, and the same bridge_target decides later whether the proxy step runs. A failing
 * step ends the chain and its error is returned.
 */
#include "core/profiles/render_launch_prep.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/launch_sessions/profile_id.h"
#include "core/platform/error.h"
#include "core/platform/files.h"
#include "core/profiles/bridge_launch.h"
#include "core/profiles/catalog.h"
#include "core/profiles/profile_files.h"
#include "core/profiles/render_files.h"
#include "core/util/uuid.h"

namespace qb::profiles::render {

namespace {

std::unexpected<RenderError> fail(std::string message) {
  return std::unexpected(RenderError{std::move(message), std::nullopt});
}

}  // namespace

std::expected<LaunchTarget, std::string> parse_launch_target(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, LaunchTarget>, 8> kTargets{{
      {"pi", LaunchTarget::Pi},
      {"codex", LaunchTarget::Codex},
      {"claude", LaunchTarget::Claude},
      {"gemini", LaunchTarget::Gemini},
      {"opencode", LaunchTarget::Opencode},
      {"qb-agent", LaunchTarget::QbAgent},
      {"codex-desktop", LaunchTarget::CodexDesktop},
      {"claude-desktop", LaunchTarget::ClaudeDesktop},
  }};
  // The comparison is exact: no trimming and no change of case, so "Claude" is refused.
  for (const auto& [name, target] : kTargets) {
    if (name == text) return target;
  }
  return std::unexpected(fmt::format("unsupported launch target: '{}'", text));
}

std::vector<std::string> supported_api_kinds(std::string_view agent_id) {
  return agent_api_kinds(agent_id);
}

RenderResult<RenderedAgentConfig> render_direct_launch(const ProfileDef& profile,
                                                       std::string_view agent_id,
                                                       std::string_view api_kind) {
  const ProviderCatalog* provider = catalog::find_provider(profile.provider);
  // The order of the checks decides which message a caller sees: unknown provider first, then a
  // kind the agent does not speak, then what the profile and catalog offer.
  if (!provider) return fail(fmt::format("unknown provider '{}'", profile.provider));
  const auto kinds = supported_api_kinds(agent_id);
  if (std::ranges::find(kinds, api_kind) == kinds.end()) {
    return fail(
        fmt::format("launch target '{}' does not support api kind '{}'", agent_id, api_kind));
  }
  auto config = profile.api_configs.find(std::string(api_kind));
  // An absent config, a disabled one and a provider without an endpoint of this kind share one
  // message. The end() test must come first, since the next one reads through the iterator.
  if (config == profile.api_configs.end() || !config->second.enabled ||
      !provider->find_endpoint(api_kind)) {
    return fail(fmt::format("profile '{}' cannot launch '{}' with api kind '{}'", profile.id,
                            agent_id, api_kind));
  }
  return render_agent_config(profile, api_kind, agent_id, *provider);
}

RenderResult<RenderedAgentConfig> render_launch(const ProfileDef& profile,
                                                std::string_view agent_id,
                                                const AgentProfileConnection& connection) {
  if (!connection.bridge_target) {
    return render_direct_launch(profile, agent_id, connection.api_type);
  }
  return bridge_launch::render_bridge_launch(profile, agent_id, connection.api_type,
                                             *connection.bridge_target, connection.bridge_models);
}

void push_profile_env(EnvList& env, std::string_view profile_id) {
  // Entries are removed before the append, so exactly one is left, at the end of the list,
  // whatever the render put in.
  std::erase_if(env, [](const auto& e) { return e.first == "QUILLBAY_PROFILE_ID"; });
  env.emplace_back("QUILLBAY_PROFILE_ID", launch_sessions::normalize_profile_id(profile_id));
}

RenderResult<PreparedAgentLaunch> prepare_agent_launch(std::string_view profile_id,
                                                       std::string_view agent_id) {
  auto profile = load_profile(profile_id);
  if (!profile) return fail(fmt::format("profile '{}' not found", profile_id));
  auto connection = resolve_agent_connection(*profile, agent_id);
  if (!connection) {
    return fail(fmt::format("profile '{}' cannot launch agent '{}'", profile_id, agent_id));
  }
  // The id is drawn before rendering and writing, so a failure here leaves the profile's settings
  // files untouched.
  const auto launch_id = util::uuid_v4_hyphenated();
  if (!launch_id) {
    return std::unexpected(RenderError{std::string(platform::kRandomBytesFailed),
                                       platform::os_error_text(launch_id.error())});
  }
  auto rendered = render_launch(*profile, agent_id, *connection);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  // Copied now because the next call moves the whole rendered config into the writer.
  std::vector<std::string> args = rendered->args;
  auto env = write_settings_files(profile->id, std::move(*rendered));
  if (!env) return std::unexpected(std::move(env.error()));
  // The settings proxy is applied to direct launches only; a bridge launch keeps its rendered
  // environment. The files are already written at this point and stay if this step fails.
  if (!connection->bridge_target) {
    if (auto proxied = proxy_env(*profile, *env); !proxied) {
      return std::unexpected(std::move(proxied.error()));
    }
  }
  // These three come last, in this order, which PreparedAgentLaunch promises. A step that appends
  // to env therefore belongs above this line.
  env->emplace_back("QUILLBAY_LAUNCH_ID", *launch_id);
  push_profile_env(*env, profile->id);
  env->emplace_back("QUILLBAY_LAUNCH_TARGET", std::string(agent_id));
  return PreparedAgentLaunch{std::move(*env), std::move(args)};
}

}  // namespace qb::profiles::render
