/*
 * Turns a choice of agent or profile into a running terminal window. The launch procedures at the
 * end meet in prepare_and_launch, which finds the launcher, makes a launch id, has launch_direct
 * build a TerminalLaunch and passes that to launch_in_terminal, which writes it to a file and runs
 * the launcher on it. The launch id ties the steps together: it names the file and goes into the
 * environment of profile and dashboard launches. Errors travel as text in std::expected, and the
 * first one ends the launch.
 */
#include "desktop/profiles/launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/agents/detection/launch_command.h"
#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/config/paths.h"
#include "core/fs/atomic.h"
#include "core/fs/private_dir.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/process/env/child_run.h"
#include "core/process/env/env.h"
#include "core/profiles/agent_connection.h"
#include "core/profiles/profile_files.h"
#include "core/profiles/render_files.h"
#include "core/profiles/render_launch_prep.h"
#include "core/resources/agents.h"
#include "core/resources/launch.h"
#include "core/startup/resource_dir.h"
#include "core/terminal/terminal_prefs.h"
#include "core/text/unicode.h"
#include "core/util/uuid.h"

namespace qb::desktop::profiles {

namespace pf = ::qb::profiles;
namespace prefs = agents::preferences;
using terminal::LaunchIdentity;
using terminal::TerminalLaunch;

namespace {

// The launcher opens a terminal and returns; a launcher that hangs is stopped.
constexpr auto kLauncherLimit = std::chrono::seconds(60);

constexpr std::string_view kTarget = "quillbay_desktop::launch";

// Whether every path the launch profile names is valid UTF-8, as the file needs it.
bool names_as_text(const TerminalLaunch& launch, const std::filesystem::path& profile_file) {
  const auto valid = [](const std::filesystem::path& path) {
    return text::is_valid_utf8(path.native());
  };
  // An executable path that is not set counts as valid, and so does an empty cleanup list.
  return valid(launch.workspace) && valid(profile_file) &&
         (!launch.windows_executable_path || valid(*launch.windows_executable_path)) &&
         std::ranges::all_of(launch.cleanup_paths, valid);
}

using Result = std::expected<TerminalLaunch, std::string>;

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

std::string not_found(std::string_view id) {
  return fmt::format("agent '{}' not found in the agent registry", id);
}

std::string no_resume(std::string_view id) {
  return fmt::format("resume launch is not supported for agent '{}'", id);
}

// The agent's workspace made canonical; the built-in workspaces folder is made when missing.
std::expected<std::filesystem::path, std::string> resolve_launch_workspace(
    const prefs::AgentsPrefsFile& stored, const config::Settings& settings,
    std::string_view agent) {
  const std::filesystem::path dir = prefs::agent_workspace(stored, settings, agent);
  if (config::paths_equal(dir, config::workspaces_dir())) {
    std::error_code ec;
    // The error_code overload keeps a failed creation from throwing; check_workspace_dir gets the
    // path either way and decides the outcome.
    std::filesystem::create_directories(dir, ec);
  }
  return terminal::check_workspace_dir(dir);
}

// The built-in agent opens the terminal dashboard on its chat.
Result dashboard_launch(const DirectLaunchRequest& request, const resources::AgentDef& def,
                        const std::filesystem::path& workspace) {
  auto program = startup::resolve_companion_executable(startup::kDashboardProgram);
  if (!program) return fail(std::move(program.error()));
  TerminalLaunch out;
  const std::optional<std::string> profile_id =
      request.profile ? std::optional(request.profile->id) : std::nullopt;
  // launch_direct has already refused a request without a target, so the dereference holds. The
  // session id is added after this call, which places it last in the list.
  launch_env(out.env, profile_id, *request.launch_target, request.launch_id);
  if (request.resume_session_id)
    out.env.emplace_back("QUILLBAY_SESSION_ID", *request.resume_session_id);
  // `args` stays empty: launch_direct branches to here before it reads the terminal arguments or
  // renders a profile.
  out.command = program->string();
  const std::string name = request.profile ? request.profile->label : def.display_name;
  // A resume wins over the other two forms. With the label "Work" the title is "Work (resume)"
  // when a session id is given and "Work" when not; without a profile or session it is the display
  // name plus " (direct)".
  out.window_label = request.resume_session_id ? name + " (resume)"
                     : request.profile         ? name
                                               : name + " (direct)";
  out.workspace = workspace;
  return out;
}

// The program of `command_text` for the agent, resolved in the settings' runtime mode.
std::expected<std::string, std::string> resolve_program(std::string_view agent,
                                                        std::string_view command_text) {
  return agents::detection::resolve_with_runtime_mode(agent, command_text);
}

}  // namespace

void launch_env(EnvList& env, const std::optional<std::string>& profile_id,
                std::string_view launch_target, std::string_view launch_id) {
  // The list is a vector of pairs, so appending alone would leave two entries under one name.
  // Removing first also means that a launch without a profile does not keep an earlier
  // QUILLBAY_PROFILE_ID.
  std::erase_if(env, [](const auto& entry) {
    return entry.first == "QUILLBAY_LAUNCH_ID" || entry.first == "QUILLBAY_PROFILE_ID" ||
           entry.first == "QUILLBAY_LAUNCH_TARGET";
  });
  env.emplace_back("QUILLBAY_LAUNCH_ID", std::string(launch_id));
  if (profile_id) env.emplace_back("QUILLBAY_PROFILE_ID", *profile_id);
  env.emplace_back("QUILLBAY_LAUNCH_TARGET", std::string(launch_target));
}

void bridge_bypass_env(EnvList& env) {
  // Environment names are case-sensitive on Unix and programs differ in the spelling they read, so
  // both spellings are set.
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    env.emplace_back(name, "");
  }
  env.emplace_back("NO_PROXY", std::string(kNoProxyHosts));
  env.emplace_back("no_proxy", std::string(kNoProxyHosts));
}

// The checks of target, registry and workspace come first because the built-in agent and the
// others share them. For the others, the arguments end up in a fixed order: those rendered from
// the profile, those from the terminal preferences, then those of a resume.
Result launch_direct(const DirectLaunchRequest& request) {
  if (!request.launch_target) return fail("launch target is required");
  const std::string& target = *request.launch_target;
  // The target is parsed only when there is a profile, since agents outside the profile targets
  // can still start alone. "cursor" with a profile is refused here as unsupported, while "cursor"
  // without one goes on to the registry.
  if (request.profile) {
    if (auto parsed = pf::render::parse_launch_target(target); !parsed)
      return fail(std::move(parsed.error()));
  }
  const resources::AgentDef* def = resources::agent_def(target);
  if (def == nullptr) return fail(not_found(target));
  const auto [settings, stored] = prefs::load_settings_with_prefs();
  auto workspace = resolve_launch_workspace(stored, settings, target);
  if (!workspace) return fail(std::move(workspace.error()));
  // For the built-in agent a profile supplies only its id and label: no connection is resolved and
  // no settings files are written.
  if (def->built_in) return dashboard_launch(request, *def, *workspace);
  if (def->direct_only)
    return fail(
        fmt::format("{} is a desktop app, which this platform does not launch", def->display_name));

  TerminalLaunch out;
  out.workspace = std::move(*workspace);
  const std::vector<std::string> terminal_args = prefs::terminal_launch_args(stored, target);
  if (request.profile) {
    const pf::ProfileDef& profile = *request.profile;
    // An empty result means that the profile has no connection for this target; the message
    // matches the one launch_profile gives for its own check.
    auto connection = pf::resolve_agent_connection(profile, target);
    if (!connection)
      return fail(fmt::format("profile '{}' cannot launch '{}'", profile.id, target));
    auto rendered = pf::render::render_launch(profile, target, *connection);
    if (!rendered) return fail(rendered.error().message());
    // Copied before the next statement moves `rendered` into write_settings_files; the arguments
    // must not be read from it afterwards.
    out.args = rendered->args;
    // The call both writes the files and returns the environment entries that the agent is started
    // with.
    auto env = pf::render::write_settings_files(profile.id, std::move(*rendered));
    if (!env) return fail(env.error().message());
    out.env.assign(env->begin(), env->end());
    // Two cases count as bridged: a connection that names a bridge target, and codex on an
    // "openai-chat" connection unless the compatibility bridge mode is Off. With codex,
    // "openai-chat", no bridge target and Off the result is false, so the proxy branch below runs.
    // The launcher preferences are read only when the tests before them leave the answer open.
    const bool bridged =
        connection->bridge_target.has_value() ||
        (target == "codex" && connection->api_type == "openai-chat" &&
         terminal::load_launcher_prefs() != terminal::CompatibilityBridgeMode::Off);
    if (bridged) {
      // A bridged launch gets empty proxy variables and the local addresses in NO_PROXY, so the
      // agent's requests to a bridge on this machine do not go through a proxy.
      bridge_bypass_env(out.env);
    } else {
      // proxy_env works on the renderer's own list type, so the entries are copied over and the
      // changed list then replaces out.env. On an error out.env does not matter, as the whole
      // launch is given up.
      pf::render::EnvList proxied(out.env.begin(), out.env.end());
      if (auto done = pf::render::proxy_env(profile, proxied); !done)
        return fail(done.error().message());
      out.env.assign(proxied.begin(), proxied.end());
    }
    // Runs after the settings and proxy entries are in place, so entries of the same three names
    // from those steps are replaced by the values of this launch.
    launch_env(out.env, profile.id, target, request.launch_id);
    out.window_label = profile.label;
  } else {
    // Nothing is added to the environment on this path, so out.env stays empty. The stored
    // executable preference is read only here; a profile launch leaves windows_executable_path
    // unset.
    out.window_label = def->display_name + " (direct)";
    if (auto exe = prefs::executable_preference(stored, target))
      out.windows_executable_path = exe->path;
  }
  out.args.insert(out.args.end(), terminal_args.begin(), terminal_args.end());

  std::string command_text;
  if (request.resume_session_id) {
    // A resume brings its own command as well as arguments, so launch_command is not asked. An
    // empty result means that the agent has no resume form, which is an error and not a reason to
    // start a new session.
    auto resume = resources::resume_command(*def, *request.resume_session_id);
    if (!resume) return fail(no_resume(target));
    out.args.insert(out.args.end(), resume->args.begin(), resume->args.end());
    command_text = std::move(resume->command);
    // Built again from the plain name, not from the label set above, so a direct launch ends in "
    // (resume)" and not in " (direct) (resume)".
    out.window_label = (request.profile ? request.profile->label : def->display_name) + " (resume)";
  } else {
    command_text = resources::launch_command(*def);
  }
  auto program = resolve_program(target, command_text);
  if (!program) return fail(std::move(program.error()));
  out.command = std::move(*program);
  return out;
}

std::string launcher_error(std::string_view stderr_text, int exit_code) {
  // Without a newline, find returns npos and substr takes the whole text.
  std::string_view line = stderr_text.substr(0, stderr_text.find('\n'));
  constexpr std::string_view kPrefix = "qb-launch: ";
  if (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
  // Tested after the prefix is removed, so a report that is only "qb-launch: " also falls back to
  // the status. "qb-launch: no terminal found" with status 3 gives "no terminal found"; empty text
  // with status 3 gives "the launcher failed with exit status 3".
  if (line.empty()) return fmt::format("the launcher failed with exit status {}", exit_code);
  return std::string(line);
}

std::expected<std::filesystem::path, std::string> launcher_program() {
  return startup::resolve_companion_executable(startup::kLauncherProgram);
}

std::string launch_invocation_text(const std::filesystem::path& program,
                                   const std::filesystem::path& profile_file,
                                   const TerminalLaunch& launch, const LaunchIdentity& identity) {
  std::string args = "[";
  for (const auto& arg : launch.args) {
    // The opening bracket alone has size 1, so the first argument gets no comma. The arguments -c
    // and a"b come out as ["-c", "a\"b"], and an empty argument shows as "".
    if (args.size() > 1) args += ", ";
    args += '"';
    for (const char c : arg) {
      if (c == '\\' || c == '"') args += '\\';
      args += c;
    }
    args += '"';
  }
  args += ']';
  return fmt::format(
      "[launcher] invoking qb-launch path={} profile={} agent={} profile_id={} launch_target={} "
      "command={} args={} workspace={}",
      text::path_display(program), text::path_display(profile_file), identity.agent,
      identity.profile_id.value_or("<direct>"), identity.launch_target.value_or("<direct>"),
      launch.command.empty() ? "<default>" : launch.command, args,
      launch.workspace.empty() ? "<default>" : text::path_display(launch.workspace));
}

std::expected<void, std::string> launch_in_terminal(const std::filesystem::path& program,
                                                    const TerminalLaunch& launch,
                                                    const LaunchIdentity& identity,
                                                    std::string_view launch_id) {
  // The launch id is the file name, so launches with different ids do not write over each other's
  // file. The path is checked before the folder is made, so a refused path leaves nothing on disk.
  const auto dir = config::data_dir() / "launch-profiles";
  const auto file = dir / fmt::format("{}.json", launch_id);
  // A path the file would carry with replaced characters would name another file or folder.
  if (!names_as_text(launch, file))
    return std::unexpected("serialize qb-launch profile: path contains invalid UTF-8 characters");
  if (auto made = fs::create_private_dirs(dir); !made) {
    return std::unexpected("create " + text::path_display(dir) + ": " +
                           platform::os_error_text(made.error()));
  }
  std::string bytes = terminal::launch_profile_text(launch, identity, launch_id,
                                                    terminal::resolve_terminal(), file);
  // Mode 0600 limits the file to its owner, as the launch it is made from can hold environment
  // values taken from a profile.
  if (auto written = fs::write_atomic(file, std::move(bytes), 0600); !written) {
    return std::unexpected("write " + text::path_display(file) + ": " +
                           platform::os_error_text(written.error().cause));
  }
  log::info(kTarget, "{}", launch_invocation_text(program, file, launch, identity));
  // The file path is a list element of its own, so a data folder with spaces in its name needs no
  // quoting.
  process::env::ChildSpec spec{
      program.string(), {"--profile-path", file.string()}, process::env::child_path(), {}};
  auto ran = process::env::run_child_blocking(std::move(spec), kLauncherLimit, [](auto pid) {
    log::info(kTarget, "[launcher] qb-launch spawned pid={}", pid);
  });
  // A default-constructed expected<void> holds success, so only the three failure branches below
  // need to assign it. A timeout is tested before the exit code because it has a message of its
  // own.
  std::expected<void, std::string> result;
  if (!ran) {
    result = std::unexpected("invoke qb-launch at " + text::path_display(program) + ": " +
                             platform::os_error_text(ran.error()));
  } else if (ran->timed_out) {
    result = std::unexpected(std::string("the launcher did not finish in time"));
  } else if (ran->exit_code != 0) {
    // An empty exit_code also compares unequal to 0, so a launcher that ended without one counts
    // as failed; it is shown as -1 when its report is empty.
    result = std::unexpected(launcher_error(ran->err, ran->exit_code.value_or(-1)));
  }
  // After a success the file must stay, because the launch itself removes it. The error of the
  // removal is dropped so that the caller gets the error of the launch.
  if (!result) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  return result;
}

namespace {

std::expected<std::string, std::string> new_launch_id() {
  auto id = util::uuid_v4_hyphenated();
  if (!id) return std::unexpected("failed to generate random bytes: " + id.error().message());
  return std::move(*id);
}

// Finds the launcher and makes the id before launch_direct, which may write a profile's settings
// files; a missing launcher therefore fails before anything is written. The request is taken by
// value because its launch_id, empty from the callers, is filled in here.
std::expected<void, std::string> prepare_and_launch(DirectLaunchRequest request,
                                                    const LaunchIdentity& identity) {
  auto program = launcher_program();
  if (!program) return std::unexpected(std::move(program.error()));
  auto id = new_launch_id();
  if (!id) return std::unexpected(std::move(id.error()));
  request.launch_id = *id;
  auto prepared = launch_direct(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return launch_in_terminal(*program, *prepared, identity, *id);
}

}  // namespace

std::expected<void, std::string> launch_profile(const std::string& profile_id,
                                                const std::string& launch_target,
                                                std::optional<std::string> session_id) {
  auto profile = pf::load_profile(profile_id);
  if (!profile) return std::unexpected(fmt::format("profile '{}' not found", profile_id));
  if (!pf::agent_can_use_profile(*profile, launch_target))
    return std::unexpected(
        fmt::format("profile '{}' cannot launch '{}'", profile_id, launch_target));
  // Must come before the next statement, which moves the profile and the session id away.
  const auto identity = LaunchIdentity::for_profile(launch_target, profile->id, session_id);
  return prepare_and_launch({launch_target, std::move(*profile), "", std::move(session_id)},
                            identity);
}

std::expected<void, std::string> launch_agent(const std::string& agent_id,
                                              std::optional<std::string> session_id) {
  // Built first for the same reason: session_id is moved into the request on the next line.
  const auto identity = LaunchIdentity::for_agent(agent_id, session_id);
  return prepare_and_launch({agent_id, std::nullopt, "", std::move(session_id)}, identity);
}

std::expected<void, std::string> launch_agent_resume(const std::string& agent_id,
                                                     const std::string& session_id) {
  const resources::AgentDef* def = resources::find_agent_def(agent_id);
  // An id that the lookup does not know is passed on unchanged, so launch_direct reports it as not
  // found under the name the caller gave.
  return launch_agent(def != nullptr ? def->id : agent_id, session_id);
}

std::expected<void, std::string> launch_default() {
  const auto [settings, stored] = prefs::load_settings_with_prefs();
  const std::string agent = prefs::resolve_agent_id(stored, settings);
  // The profile is loaded here only to decide; launch_profile loads it again by id. No chosen
  // profile, one that does not load and one the agent cannot use all lead to the launch without a
  // profile. Once launch_profile is called its error is final, and no second launch is tried.
  if (auto profile_id = prefs::resolve_agent_profile(stored, settings, agent)) {
    if (auto profile = pf::load_profile(*profile_id);
        profile && pf::agent_can_use_profile(*profile, agent))
      return launch_profile(*profile_id, agent, std::nullopt);
  }
  return launch_agent(agent, std::nullopt);
}

}  // namespace qb::desktop::profiles
