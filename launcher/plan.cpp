/*
 * Turns a launch profile into a complete plan and renders that plan for output. build_plan settles
 * the workspace, terminal, program, arguments, environment and window label in that order, and
 * stops at the first error. The plan keeps the real environment values for the launch, while
 * output_view makes a copy with secret-looking values masked. result_text and result_json print
 * from that copy, the first for people and the second for programs.
 */
#include "launcher/plan.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/platform/error.h"
#include "core/platform/files.h"
#include "core/resources/agents.h"
#include "core/resources/launch.h"
#include "core/text/unicode.h"
#include "launcher/executable.h"
#include "launcher/platform_terminal.h"

namespace qb::launcher::plan {

using errors::ChainError;
namespace stdfs = std::filesystem;

// Looks for the words anywhere in the name, regardless of ASCII case: "github_token" is masked,
// and so is "AUTHOR", because it contains "AUTH". Only the name is looked at, not the value.
bool mask_env(std::string_view name) {
  const std::string upper = text::upper_for_ascii_match(name);
  for (std::string_view word :
       {"API_KEY", "TOKEN", "SECRET", "PASSWORD", "AUTH", "CREDENTIAL", "BEARER"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// Accepts ASCII letters, digits and underscores, with no digit in front: "A9" passes, "9A" and
// "A-B" don't. The empty check must come before front(), which is undefined on an empty view.
bool valid_env_name(std::string_view name) {
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !alpha(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

std::expected<stdfs::path, ChainError> resolve_working_directory(
    const std::optional<std::string>& workspace) {
  stdfs::path start;
  if (workspace) {
    start = *workspace;
  } else {
    std::error_code ec;
    // Without a workspace in the profile, the launcher's own current directory is used.
    start = stdfs::current_path(ec);
    if (ec)
      return std::unexpected(qb::platform::io_error(ec).with_context("resolve current directory"));
  }
  auto resolved = qb::platform::canonical_path(start);
  if (!resolved) {
    return std::unexpected(qb::platform::io_error(resolved.error())
                               .with_context("workspace does not exist: " + start.string()));
  }
  std::error_code ec;
  // The error code overload doesn't throw; if the check itself fails it returns false, and the
  // path is reported as not a directory.
  if (!stdfs::is_directory(*resolved, ec)) {
    return std::unexpected(ChainError("workspace is not a directory: " + resolved->string()));
  }
  return *resolved;
}

namespace {

// Whether `run` occurs in `list` as one contiguous stretch.
bool contains_run(const std::vector<std::string>& list, const std::vector<std::string>& run) {
  // std::search finds an empty `run` at the start of the list, which would count as a match in a
  // list with elements. The caller therefore tests for empty defaults first.
  return std::search(list.begin(), list.end(), run.begin(), run.end()) != list.end();
}

ChainError no_command(std::string_view agent) {
  return ChainError(fmt::format("agent '{}' needs an explicit command or executablePath", agent));
}

}  // namespace

// The profile is taken by value so that its fields can be moved into the plan. The source of the
// program is chosen by rank: executable_path, then command, then session_id, then the agent's own
// launch command. A profile with both a command and a session id runs the command, with no resume
// arguments added.
std::expected<LaunchPlan, ChainError> build_plan(LaunchProfile profile) {
  LaunchPlan plan;
  auto workspace = resolve_working_directory(profile.workspace);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  plan.workspace = std::move(*workspace);

  auto terminal = platform::select_terminal(profile.terminal);
  if (!terminal) return std::unexpected(std::move(terminal.error()));
  plan.terminal = *terminal;
  const std::string_view terminal_name = launch_terminal_name(*terminal);

  // Null for an agent without a definition. Such an agent has no default arguments or environment
  // and must bring an executable path or a command.
  const resources::AgentDef* def = resources::agent_def(profile.agent);
  const std::vector<std::string> defaults =
      def != nullptr ? resources::launch_args(*def, terminal_name) : std::vector<std::string>{};
  const std::vector<std::string>& user = profile.args.native;

  // Arguments that come with the chosen command. It stays empty for an executable path or an
  // explicit command, which matters when the defaults are added below.
  std::vector<std::string> base;
  if (profile.executable_path) {
    auto checked = executable::check_file(*profile.executable_path);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const std::string path = text::path_display(*checked);
    plan.command = executable::quote_program(path);
    // The path becomes a single program word and is never split, so spaces in it are harmless; the
    // quoted form goes into the command text.
    plan.program = {path};
  } else {
    std::string command;
    if (profile.command) {
      command = *profile.command;
    } else if (profile.session_id) {
      if (def == nullptr) return std::unexpected(no_command(profile.agent));
      auto resume = resources::resume_command(*def, *profile.session_id, terminal_name);
      if (!resume) {
        return std::unexpected(ChainError(
            fmt::format("resume launch is not supported for agent '{}'", profile.agent)));
      }
      // The agent's defaults stand before the resume arguments, and the user's own arguments
      // follow both at the end.
      base = defaults;
      base.insert(base.end(), resume->args.begin(), resume->args.end());
      command = std::move(resume->command);
    } else {
      if (def == nullptr) return std::unexpected(no_command(profile.agent));
      command = resources::launch_command(*def);
      // A definition may hold a blank launch command; that counts as having none.
      if (text::trim_unicode_whitespace(command).empty()) {
        return std::unexpected(no_command(profile.agent));
      }
      base = defaults;
    }
    auto resolved = executable::resolve_command(profile.agent, command);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    plan.command = std::move(*resolved);
    // Split after resolving, so `program` and `command` describe the same program.
    plan.program = executable::split_words(plan.command);
  }

  // Adds the defaults unless they already stand together and in order in one of the lists. With an
  // executable path, defaults {"-m", "x"} and user arguments {"-m", "x", "-v"} give "-m x -v", but
  // user arguments {"x", "-m"} give "-m x x -m". For a plain launch or a resume, `base` already
  // starts with the defaults, so they are not added here.
  if (!defaults.empty() && !contains_run(base, defaults) && !contains_run(user, defaults)) {
    plan.args = defaults;
  }
  plan.args.insert(plan.args.end(), base.begin(), base.end());
  plan.args.insert(plan.args.end(), user.begin(), user.end());

  plan.env = std::move(profile.env);
  if (def != nullptr) {
    for (auto& [name, value] : resources::launch_env(*def, terminal_name)) {
      // try_emplace leaves an existing entry alone, so a value from the profile wins over the
      // agent's default.
      plan.env.try_emplace(name, value);
    }
  }
  // Checked after the merge, so names from the profile and from the agent's definition follow the
  // same rule.
  for (const auto& [name, value] : plan.env) {
    if (!valid_env_name(name)) {
      return std::unexpected(
          ChainError(fmt::format("invalid environment variable name '{}'", name)));
    }
  }

  // Must run before the moves below, which empty profile.agent and profile.profile_id. Without a
  // label or an id, agent "codex" gives "codex launch".
  if (profile.window_label) {
    plan.window_label = *profile.window_label;
  } else if (profile.profile_id) {
    plan.window_label = *profile.profile_id;
  } else {
    plan.window_label = profile.agent + " launch";
  }
  plan.agent = std::move(profile.agent);
  plan.cleanup_paths = std::move(profile.cleanup_paths);
  plan.profile_id = std::move(profile.profile_id);
  plan.launch_target = std::move(profile.launch_target);
  plan.windows_executable_path = std::move(profile.windows_executable_path);
  plan.macos_app_probe = std::move(profile.macos_app_probe);
  plan.windows_process_probe = std::move(profile.windows_process_probe);
  return plan;
}

LaunchPlanView output_view(const LaunchPlan& plan) {
  LaunchPlanView view;
  view.agent = plan.agent;
  view.profile_id = plan.profile_id;
  view.launch_target = plan.launch_target;
  view.terminal = std::string(launch_terminal_name(plan.terminal));
  view.command = plan.command;
  view.args = plan.args;
  view.windows_executable_path = plan.windows_executable_path;
  view.workspace = plan.workspace;
  for (const auto& [name, value] : plan.env) {
    // The name stays visible so that a reader can tell the variable is set; the value is replaced
    // in the view alone, not in the plan.
    view.env.emplace(name, mask_env(name) ? std::string("<redacted>") : value);
  }
  view.cleanup_paths = plan.cleanup_paths;
  view.window_label = plan.window_label;
  view.macos_app_probe = plan.macos_app_probe;
  view.windows_process_probe = plan.windows_process_probe;
  return view;
}

std::string result_text(const LaunchResult& result) {
  const LaunchPlanView& plan = result.plan;
  std::string out =
      fmt::format("status: {}\n", result.status == LaunchStatus::DryRun ? "DryRun" : "Launched");
  // The arguments are joined with plain spaces and not quoted, so this line is for reading; the
  // JSON form keeps them apart as a list.
  out += fmt::format("command: {} {}\n", plan.command, fmt::join(plan.args, " "));
  out += fmt::format("workspace: {}\n", text::path_display(plan.workspace));
  out += fmt::format("terminal: {}\n", plan.terminal);
  if (result.script_path)
    out += fmt::format("script: {}\n", text::path_display(*result.script_path));
  return out;
}

// Can fail where result_text can't: a path that isn't valid UTF-8 is refused here, while the text
// form passes it through path_display. Nothing is returned in part, because the output is built
// fully before it is handed back.
std::expected<std::string, ChainError> result_json(const LaunchResult& result) {
  const LaunchPlanView& view = result.plan;
  auto path_text = [](const stdfs::path& path) -> std::expected<std::string, ChainError> {
    if (!text::is_valid_utf8(path.native())) {
      return std::unexpected(ChainError("path contains invalid UTF-8 characters"));
    }
    return path.string();
  };
  json::Json plan = json::Json::object();
  // An absent value leaves its key out altogether instead of writing null.
  auto optional = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) json::set_member(plan, key, *value);
  };
  json::set_member(plan, "agent", view.agent);
  optional("profileId", view.profile_id);
  optional("launchTarget", view.launch_target);
  json::set_member(plan, "terminal", view.terminal);
  json::set_member(plan, "command", view.command);
  json::set_member(plan, "args", view.args);
  if (view.windows_executable_path) {
    auto p = path_text(*view.windows_executable_path);
    if (!p) return std::unexpected(std::move(p.error()));
    json::set_member(plan, "windowsExecutablePath", *p);
  }
  auto workspace = path_text(view.workspace);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  json::set_member(plan, "workspace", *workspace);
  json::Json env = json::Json::object();
  for (const auto& [name, value] : view.env) json::set_member(env, name, value);
  json::set_member(plan, "env", std::move(env));
  json::Json cleanup = json::Json::array();
  for (const auto& path : view.cleanup_paths) {
    auto p = path_text(path);
    if (!p) return std::unexpected(std::move(p.error()));
    cleanup.push_back(*p);
  }
  // Written even when empty, so readers always find an array, unlike the optional keys.
  json::set_member(plan, "cleanupPaths", std::move(cleanup));
  json::set_member(plan, "windowLabel", view.window_label);
  optional("macosAppProbe", view.macos_app_probe);
  optional("windowsProcessProbe", view.windows_process_probe);

  json::Json out = json::Json::object();
  // These status words differ from the text form, which prints "DryRun" and "Launched".
  json::set_member(out, "status", result.status == LaunchStatus::DryRun ? "dry-run" : "launched");
  json::set_member(out, "plan", std::move(plan));
  if (result.script_path) {
    auto p = path_text(*result.script_path);
    if (!p) return std::unexpected(std::move(p.error()));
    json::set_member(out, "scriptPath", *p);
  }
  return json::to_pretty(out) + "\n";
}

}  // namespace qb::launcher::plan
