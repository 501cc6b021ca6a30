/*
 * Turns a launch request into a plan of command, arguments, environment, directory and title.
 * plan_agent_launch creates the launch id, loads settings and preferences once into Common, and
 * branches on whether a profile id was given. Both branches hand built-in agents to direct_plan
 * and get the command of other agents from command_part; the profile branch also renders the
 * profile's configuration and settles the proxy variables. The plan it returns holds real secrets,
 * so masked_for_display has to be applied before a plan is shown.
 */
#include "server/api/launch_plan.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/platform/files.h"
#include "core/profiles/agent_connection.h"
#include "core/profiles/render_files.h"
#include "core/profiles/render_launch_prep.h"
#include "core/resources/agents.h"
#include "core/resources/launch.h"
#include "core/startup/resource_dir.h"
#include "core/text/unicode.h"
#include "core/util/uuid.h"
#include "server/api/profile_lookup.h"

namespace qb::server::api::launch_plan {
namespace {

namespace prefs = ::qb::agents::preferences;
namespace render = profiles::render;

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Both spellings are listed because programs differ in which one they read, and has_key and
// erase_keys compare names exactly.
constexpr std::array<std::string_view, 8> kProxyVars{
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
    "http_proxy", "https_proxy", "all_proxy", "no_proxy",
};
// Loopback names and addresses, which a bridged launch must reach without a proxy.
constexpr std::string_view kNoProxyHosts = "localhost,127.0.0.1,::1,0.0.0.0,127.0.0.0/8";

// Returns std::unexpected rather than an expected, so the same call works in functions with
// different result types.
std::unexpected<ApiError> refuse(unsigned status, std::string text) {
  return std::unexpected(ApiError{status, std::move(text)});
}

std::string unknown_agent(std::string_view agent) {
  return fmt::format("unknown agent: '{}'", agent);
}

bool has_key(const EnvList& env, std::string_view key) {
  return std::ranges::any_of(env, [&](const auto& e) { return e.first == key; });
}

// Removes every entry with one of these names, duplicates included; names that are absent are
// ignored.
void erase_keys(EnvList& env, std::initializer_list<std::string_view> keys) {
  std::erase_if(env, [&](const auto& e) { return std::ranges::find(keys, e.first) != keys.end(); });
}

// The environment a profile launch gets from its rendered files without writing them: the
// rendered entries, then the state-file variable naming the file a launch would write.
render::RenderResult<EnvList> settings_env_without_writing(std::string_view profile_id,
                                                           render::RenderedAgentConfig config) {
  // Nothing is written here, but a bad relative path still fails the plan, and it does so before
  // the environment is moved out.
  for (const auto& file : config.settings_files) {
    if (auto valid = render::validate_rel_path(file.rel_path); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  EnvList env = std::move(config.env);
  if (config.state_file_env) {
    env.emplace_back(config.state_file_env->var,
                     text::path_display(render::profile_state_dir(profile_id) /
                                        config.state_file_env->file_name));
  }
  return env;
}

// What every plan of one request shares. It is loaded once, so the command, arguments and
// directory all come from the same snapshot of the settings.
struct Common {
  std::string launch_id;
  config::Settings settings;
  prefs::AgentsPrefsFile prefs;
};

// Command and resume arguments of a launch (shared by the plans with and without a profile).
struct CommandPart {
  std::string command;
  std::vector<std::string> resume_args;
};

// Picks the command from three sources in turn: the agent's resume command, the stored executable,
// the catalog's launch command. Only the first brings arguments of its own; callers append them
// last.
std::expected<CommandPart, ApiError> command_part(const Common& c, const resources::AgentDef& def,
                                                  const AgentLaunchRequest& request) {
  const resources::TerminalId terminal =
      request.terminal ? resources::TerminalId(*request.terminal) : std::nullopt;
  // A resume never looks at the stored executable. With "/opt/my tools/codex" stored, a fresh
  // codex launch runs that path and a resumed one runs the catalog's command.
  if (request.resume_session_id) {
    auto resume = resources::resume_command(def, *request.resume_session_id, terminal);
    if (!resume) {
      return refuse(400, fmt::format("resume launch is not supported for agent '{}'", def.id));
    }
    return CommandPart{std::move(resume->command), std::move(resume->args)};
  }
  if (auto exe = prefs::executable_preference(c.prefs, def.id)) {
    return CommandPart{text::path_display(exe->path), {}};
  }
  return CommandPart{resources::launch_command(def, terminal), {}};
}

// Plans a built-in agent, with or without a profile; a null profile means without. No arguments
// are set, so the dashboard learns the launch, target, profile and session from the environment
// alone. The secrets list stays empty because no rendered environment is carried.
AgentLaunchPlan direct_plan(const Common& c, const resources::AgentDef& def,
                            const profiles::ProfileDef* profile, std::string launch_target,
                            const AgentLaunchRequest& request, std::string cwd) {
  LauncherPlanResponse plan;
  plan.launch_id = c.launch_id;
  plan.agent_id = def.id;
  plan.env.push_back({"QUILLBAY_LAUNCH_ID", c.launch_id});
  plan.env.push_back({"QUILLBAY_LAUNCH_TARGET", launch_target});
  if (profile) plan.env.push_back({"QUILLBAY_PROFILE_ID", profile->id});
  if (request.resume_session_id) {
    plan.env.push_back({"QUILLBAY_SESSION_ID", *request.resume_session_id});
  }
  const resources::TerminalId terminal =
      request.terminal ? resources::TerminalId(*request.terminal) : std::nullopt;
  // The catalog's command is the fallback when the dashboard program cannot be found.
  if (auto tui = startup::resolve_companion_executable(startup::kDashboardProgram)) {
    plan.command = text::path_display(*tui);
  } else {
    plan.command = resources::launch_command(def, terminal);
  }
  plan.native_execution = false;
  const std::string base = profile ? profile->label : fmt::format("{} (direct)", def.display_name);
  if (request.resume_session_id) {
    // A resume replaces the "(direct)" suffix instead of adding to it: "Quillbay Agent (direct)"
    // becomes "Quillbay Agent (resume)". With a profile, the label "Team" becomes "Team (resume)".
    plan.display.title =
        profile ? fmt::format("{} (resume)", profile->label) : def.display_name + " (resume)";
  } else {
    plan.display.title = base;
  }
  if (profile) plan.profile_id = profile->id;
  plan.launch_target = std::move(launch_target);
  plan.cwd = std::move(cwd);
  plan.resume_session_id = request.resume_session_id;
  return AgentLaunchPlan{std::move(plan), {}};
}

std::string launch_cwd(const Common& c, std::string_view agent_id) {
  return text::path_display(prefs::agent_workspace(c.prefs, c.settings, agent_id));
}

// Plans an agent on its own catalog settings. The secrets list is left empty, so masking such a
// plan goes by the names of its environment entries.
std::expected<AgentLaunchPlan, ApiError> plan_without_profile(const Common& c,
                                                              const AgentLaunchRequest& request) {
  std::string agent_id;
  if (request.agent) {
    const resources::AgentDef* found = resources::find_agent_def(*request.agent);
    if (!found) return refuse(400, unknown_agent(*request.agent));
    // Continues with the catalog id, so an alias such as "Claude-Code" is planned and reported as
    // "claude".
    agent_id = found->id;
  } else {
    agent_id = prefs::resolve_agent_id_with_selection(c.prefs, c.settings);
  }
  const resources::AgentDef* def = resources::agent_def(agent_id);
  // Matters mostly for the id taken from the preferences, which has not been checked against the
  // catalog in this function.
  if (!def) return refuse(400, unknown_agent(agent_id));
  std::string cwd = launch_cwd(c, agent_id);
  // Without a target the agent's id is used. A given target is passed through unchecked, unlike in
  // a profile launch.
  std::string launch_target = request.launch_target.value_or(agent_id);
  if (def->built_in) {
    return direct_plan(c, *def, nullptr, std::move(launch_target), request, std::move(cwd));
  }
  const resources::TerminalId terminal =
      request.terminal ? resources::TerminalId(*request.terminal) : std::nullopt;
  auto part = command_part(c, *def, request);
  if (!part) return std::unexpected(std::move(part.error()));

  LauncherPlanResponse plan;
  plan.launch_id = c.launch_id;
  plan.agent_id = agent_id;
  plan.launch_target = std::move(launch_target);
  plan.command = std::move(part->command);
  plan.args = resources::launch_args(*def, terminal);
  // Stored arguments follow the catalog's, and the resume arguments come last: for codex "-c
  // check_for_update_on_startup=false", then "--full-auto", then "resume" and the session id.
  std::ranges::move(prefs::terminal_launch_args(c.prefs, agent_id), std::back_inserter(plan.args));
  std::ranges::move(part->resume_args, std::back_inserter(plan.args));
  for (auto& [key, value] : resources::launch_env(*def, terminal)) {
    plan.env.push_back({key, value});
  }
  plan.cwd = std::move(cwd);
  plan.resume_session_id = request.resume_session_id;
  plan.native_execution = def->direct_only;
  plan.display.title = fmt::format("{} (direct)", def->display_name);
  return AgentLaunchPlan{std::move(plan), {}};
}

// Plans an agent pointed at a stored profile. The checks run in a fixed order that decides which
// error a caller sees: profile, launch target, agent, connection, rendering. The environment is
// then built in layers, where rendered entries come first, the proxy and launch variables are
// forced, and the catalog only fills gaps.
std::expected<AgentLaunchPlan, ApiError> plan_with_profile(const Common& c,
                                                           const AgentLaunchRequest& request,
                                                           SettingsFiles files) {
  const std::string& profile_id = *request.profile_id;
  auto profile = profile_or_not_found(profile_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  if (!request.launch_target)
    return refuse(400, "launchTarget is required for profile launch plans");
  const std::string& launch_target = *request.launch_target;
  // Only the validity of the target is used here. Aliases are refused although
  // plan_without_profile accepts them.
  if (auto target = render::parse_launch_target(launch_target); !target) {
    return refuse(400, std::move(target.error()));
  }
  const std::string& agent_id = launch_target;  // every launch target is the id of its agent
  const resources::AgentDef* def = resources::agent_def(agent_id);
  if (!def) return refuse(400, unknown_agent(agent_id));
  // Resolved ahead of the built-in branch, so a profile that cannot serve the agent is refused for
  // the dashboard too.
  auto connection = profiles::resolve_agent_connection(*profile, agent_id);
  if (!connection) {
    return refuse(400, fmt::format("profile '{}' cannot launch '{}'", profile->id, launch_target));
  }
  std::string cwd = launch_cwd(c, agent_id);
  if (def->built_in) {
    return direct_plan(c, *def, &*profile, launch_target, request, std::move(cwd));
  }

  auto rendered = render::render_launch(*profile, agent_id, *connection);
  if (!rendered) return refuse(400, rendered.error().message());
  // Copied now because the next step moves the whole rendered result away.
  std::vector<std::string> rendered_args = rendered->args;
  auto env = files == SettingsFiles::Write
                 ? render::write_settings_files(profile->id, std::move(*rendered))
                 : settings_env_without_writing(profile->id, std::move(*rendered));
  // A profile that cannot be rendered answers 400, while a failure in preparing its files answers
  // 500.
  if (!env) return refuse(500, env.error().message());

  if (!connection->bridge_target) {
    if (auto proxied = render::proxy_env(*profile, *env); !proxied) {
      return refuse(400, proxied.error().message());
    }
  } else {
    // Drops proxy entries that came from the profile, so that each name appears exactly once after
    // the block below is added.
    std::erase_if(*env, [](const auto& e) {
      return std::ranges::find(kProxyVars, e.first) != kProxyVars.end();
    });
    // Empty values are set on purpose: unlike a missing entry, an empty one overrides a proxy
    // variable the started program would otherwise inherit.
    for (std::string_view key :
         {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
      env->emplace_back(std::string(key), std::string());
    }
    env->emplace_back("NO_PROXY", std::string(kNoProxyHosts));
    env->emplace_back("no_proxy", std::string(kNoProxyHosts));
  }
  // Removing these names first keeps a rendered entry from shadowing or duplicating the planner's
  // own values, and ties the launch id in the environment to plan.launch_id.
  erase_keys(*env, {"QUILLBAY_LAUNCH_TARGET", "QUILLBAY_PROFILE_ID", "QUILLBAY_LAUNCH_ID"});
  env->emplace_back("QUILLBAY_LAUNCH_ID", c.launch_id);
  env->emplace_back("QUILLBAY_PROFILE_ID", profile->id);
  env->emplace_back("QUILLBAY_LAUNCH_TARGET", launch_target);

  const resources::TerminalId terminal =
      request.terminal ? resources::TerminalId(*request.terminal) : std::nullopt;
  for (auto& [key, value] : resources::launch_env(*def, terminal)) {
    // The profile wins over the catalog. An entry that is present with an empty value also counts
    // as set.
    if (!has_key(*env, key)) env->emplace_back(key, value);
  }

  auto part = command_part(c, *def, request);
  if (!part) return std::unexpected(std::move(part.error()));

  LauncherPlanResponse plan;
  plan.launch_id = c.launch_id;
  plan.agent_id = agent_id;
  plan.profile_id = profile->id;
  plan.launch_target = launch_target;
  plan.command = std::move(part->command);
  plan.args = resources::launch_args(*def, terminal);
  // The profile's arguments sit between the catalog's and the user's stored ones, and the resume
  // arguments still close the list.
  std::ranges::move(rendered_args, std::back_inserter(plan.args));
  std::ranges::move(prefs::terminal_launch_args(c.prefs, agent_id), std::back_inserter(plan.args));
  std::ranges::move(part->resume_args, std::back_inserter(plan.args));
  for (auto& [key, value] : *env) plan.env.push_back({std::move(key), std::move(value)});
  plan.cwd = std::move(cwd);
  plan.resume_session_id = request.resume_session_id;
  plan.native_execution = def->direct_only;
  plan.display.title = profile->label;

  AgentLaunchPlan out{std::move(plan), {}};
  // Collects credential values by content, so masking also finds them in arguments and under
  // harmless variable names.
  for (const auto& [field, value] : profile->credentials) {
    if (!value.empty()) out.secrets.push_back(value);
  }
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required, since toupper is undefined for negative char values.
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// Matches a mark anywhere in the name and in any case, so "my_api_key" counts through KEY, and a
// name like "AUTHOR" counts through AUTH.
bool names_credential(std::string_view key) {
  const std::string upper = upper_ascii(key);
  return std::ranges::any_of(
      std::array<std::string_view, 6>{"KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIAL", "AUTH"},
      [&](std::string_view mark) { return upper.find(mark) != std::string::npos; });
}

void replace_all(std::string& text, std::string_view secret) {
  // An empty search text matches at every position, so the loop would keep inserting masks without
  // end.
  if (secret.empty()) return;
  // The search resumes behind the inserted mask. A secret of "*" would otherwise match inside the
  // mask itself and never finish.
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kMaskedSecret.size())) {
    text.replace(at, secret.size(), kMaskedSecret);
  }
}

}  // namespace

// A profile id takes precedence, and request.agent is then ignored. The files argument matters
// only on that path, because a plan without a profile renders nothing.
std::expected<AgentLaunchPlan, ApiError> plan_agent_launch(AgentLaunchRequest request,
                                                           SettingsFiles files) {
  auto launch_id = util::uuid_v4_hyphenated();
  if (!launch_id) return refuse(500, std::string(platform::kRandomBytesFailed));
  auto [settings, prefs] = prefs::load_settings_with_prefs();
  const Common common{std::move(*launch_id), std::move(settings), std::move(prefs)};
  if (request.profile_id) return plan_with_profile(common, request, files);
  return plan_without_profile(common, request);
}

// Works on a copy, so the caller can still launch from the original with its real values.
LauncherPlanResponse masked_for_display(const AgentLaunchPlan& planned) {
  LauncherPlanResponse plan = planned.plan;
  std::vector<std::string> secrets = planned.secrets;
  for (auto& entry : plan.env) {
    if (names_credential(entry.key) && !entry.value.empty()) {
      // The value is remembered before it is overwritten, so the same text is also masked in other
      // entries, the arguments and the command. Empty values stay empty.
      secrets.push_back(entry.value);
      entry.value = std::string(kMaskedSecret);
    }
  }
  // Longer secrets first, so that a secret inside another one cannot leave a part of it behind.
  std::ranges::sort(secrets, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // With secrets "abcdef" and "abc", "x=abcdef" becomes "x=********"; taking "abc" first would
  // give "x=********def".
  for (const auto& secret : secrets) {
    for (auto& entry : plan.env) replace_all(entry.value, secret);
    for (auto& arg : plan.args) replace_all(arg, secret);
    replace_all(plan.command, secret);
  }
  return plan;
}

}  // namespace qb::server::api::launch_plan
