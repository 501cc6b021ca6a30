/*
 * Answers the window's launch entry commands by turning detection results into JSON, and decides
 * whether the selected agent can be started. Scans and the Start app listing are coroutines, while
 * reading the stored file and checking the selection run directly on the caller. The listing is
 * split in two: one function validates the agent and runs PowerShell, and a plain one judges the
 * finished run, so the judging needs no process. The table at the end ties each body to its
 * command name and to the platform of this build.
 */
#include "desktop/apps/commands.h"

#include <utility>

#include "core/agents/detection/launch_command.h"
#include "core/agents/detection/scan.h"
#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/config/settings.h"
#include "core/json/record.h"
#include "core/process/env/env.h"
#include "core/resources/agents.h"
#include "core/text/unicode.h"
#include "desktop/apps/detection.h"

namespace qb::desktop::apps::detail {

// The arguments of list_windows_start_apps.
struct ListStartAppsArgs {
  std::string agent_id;
};

}  // namespace qb::desktop::apps::detail

// Ties the JSON key agentId to the member agent_id; json::from_json reads the arguments through
// it.
template <>
struct qb::json::Describe<qb::desktop::apps::detail::ListStartAppsArgs> {
  using T = qb::desktop::apps::detail::ListStartAppsArgs;
  static constexpr std::string_view name = "ListStartAppsArgs";
  static constexpr auto fields = std::tuple{field("agentId", &T::agent_id)};
};

namespace qb::desktop::apps {

namespace {

namespace sfs = std::filesystem;

// The error_code overload makes a missing or unreadable path answer false instead of throwing. A
// link to a regular file counts as one.
bool names_file(const sfs::path& path) {
  std::error_code ec;
  return sfs::is_regular_file(path, ec);
}

// The id is quoted just as it was given, blanks included, as in "unknown agent: ' nope '".
std::string unknown_agent(std::string_view id) {
  return "unknown agent: '" + std::string(id) + "'";
}

// Whether a desktop agent's recorded entry (the detection file's) opens it, given the configured
// executable, if any.
bool recorded_entry_usable(std::string_view agent_id, const std::optional<std::string>& configured,
                           Platform platform) {
  auto file = read_detection_file(platform);
  if (!file) return false;
  auto it = file->apps.find(std::string(agent_id));
  // An agent can be listed without an entry: it was scanned and its app was not found.
  if (it == file->apps.end() || !it->second.entry) return false;
  const DesktopAppEntry& entry = *it->second.entry;
  if (entry.source == kWindowsStartApps) {
    // A Start app's path holds its app id, which cannot be checked on disk, so it is compared with
    // the configured text instead. Configured "pkg\openai.CODEX" matches the recorded
    // "Pkg\OpenAI.Codex", but a trailing blank makes it differ.
    return !configured || text::ascii_lower(*configured) == text::ascii_lower(entry.path);
  }
  // The file may have gone since the scan, so it is looked for again.
  return names_file(entry.path);
}

}  // namespace

CommandResult get_desktop_app_entries(const json::Json& /*args*/, Platform platform) {
  auto file = read_detection_file(platform);
  // No stored file is a normal answer, not a failure.
  if (!file) return json::Json(nullptr);
  try {
    return json::to_json(*file);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

boost::asio::awaitable<CommandResult> rescan_desktop_app_entries(const json::Json& /*args*/,
                                                                 Platform platform) {
  auto file = co_await detect_desktop_apps(platform);
  if (!file) co_return std::unexpected(file.error().message());
  co_return json::to_json(*file);
}

CommandResult start_apps_answer(
    const std::expected<process::env::ChildOutput, std::error_code>& run,
    std::string_view agent_id) {
  if (!run) return std::unexpected(std::string("list Windows Start apps"));
  // Checked before the exit code: a run that timed out may have none, and would otherwise be
  // reported as ended by a signal.
  if (run->timed_out) return std::unexpected(std::string("list Windows Start apps timed out"));
  // An empty exit code also differs from 0, so a run ended by a signal takes this branch too.
  if (run->exit_code != 0) {
    const std::string status = run->exit_code ? "exit code: " + std::to_string(*run->exit_code)
                                              : std::string("terminated by a signal");
    return std::unexpected("Get-StartApps failed with status " + status);
  }
  auto apps = parse_start_apps(run->out, agent_id);
  if (!apps) return std::unexpected(apps.error().message());
  json::Json out = json::Json::array();
  for (const WindowsStartApp& app : *apps) out.push_back(json::to_json(app));
  return out;
}

boost::asio::awaitable<CommandResult> list_windows_start_apps(const json::Json& args,
                                                              Platform platform) {
  auto read = json::from_json<detail::ListStartAppsArgs>(args);
  if (!read) co_return std::unexpected(read.error().text);
  const resources::AgentDef* agent = resources::find_agent_def(read->agent_id);
  if (agent == nullptr) co_return std::unexpected(unknown_agent(read->agent_id));
  // The message names the catalog id, not the argument: "openai-codex" is reported as 'codex'.
  if (!agent->direct_only) {
    co_return std::unexpected("agent '" + agent->id + "' is not a desktop app");
  }
  // Start apps are a Windows thing: elsewhere there are none to offer.
  if (platform != Platform::Windows) co_return json::Json::array();
  process::env::ChildSpec spec{
      .program = "powershell.exe",
      .args = {"-NoProfile", "-Command", std::string(kStartAppsListScript)},
      .env = process::env::child_path(),
      .cwd = std::nullopt};
  auto run = co_await process::env::run_child(std::move(spec), kStartAppsTimeout);
  // The catalog id is passed on because the keywords are chosen by exact id, which an alias would
  // miss.
  co_return start_apps_answer(run, agent->id);
}

boost::asio::awaitable<CommandResult> rescan_agent_entries(const json::Json& /*args*/) {
  auto file = co_await agents::detection::detect_agents();
  if (!file) co_return std::unexpected(file.error().message());
  co_return json::to_json(*file);
}

// Goes through the possible answers in order and stops at the first that settles it: the
// configured file, then for a command line agent its selected executable, and for a desktop agent
// a configured Start app id, a known install place and last the recorded entry. Only the known
// place step can write the detection file, so the order also decides when that file changes.
CommandResult check_selected_launch_entry(const json::Json& /*args*/, Platform platform) {
  namespace prefs = agents::preferences;
  const auto settings = config::load_settings();
  const prefs::AgentsPrefsFile agents_prefs = prefs::load_agents_prefs();
  // A selection that is unknown or not enabled is passed over here for a default agent, so the
  // check may concern another agent than the one stored.
  const std::string selected = prefs::resolve_agent_id_with_selection(agents_prefs, *settings);
  const resources::AgentDef* agent = resources::find_agent_def(selected);
  if (agent == nullptr) return std::unexpected(unknown_agent(selected));

  std::optional<sfs::path> configured;
  if (auto preference = prefs::executable_preference(agents_prefs, agent->id)) {
    configured = preference->path;
  }
  if (configured && names_file(*configured)) return true;

  if (!agent->direct_only) {
    auto chosen = agents::detection::selected_executable(agent->id);
    // The selection was stored by an earlier scan, so its file must still exist.
    return chosen && names_file(chosen->path);
  }

  std::optional<std::string> configured_text;
  if (configured) configured_text = text::path_display(*configured);
  // Judged by its form alone; whether such an app is installed is not looked up.
  if (configured_text && is_start_app_id(*configured_text)) return true;

  auto known = detect_known_location(agent->id, platform);
  if (!known) return std::unexpected(known.error().message());
  if (*known) return true;
  return recorded_entry_usable(agent->id, configured_text, platform);
}

std::vector<commands::Command> window_commands() {
  using commands::task_with_args;
  using commands::with_args;
  constexpr auto I = commands::Runs::Immediate;
  // Task entries leave the slot of the immediate handler null and fill the one after it.
  constexpr auto T = commands::Runs::Task;
  return {
      {"rescan_agent_entries", {}, T, nullptr, task_with_args<rescan_agent_entries>},
      {"get_desktop_app_entries", {}, I, with_args<get_desktop_app_entries, kBuildPlatform>},
      {"list_windows_start_apps",
       {{"agentId", commands::ArgKind::String}},
       T,
       nullptr,
       task_with_args<list_windows_start_apps, kBuildPlatform>},
      {"rescan_desktop_app_entries",
       {},
       T,
       nullptr,
       task_with_args<rescan_desktop_app_entries, kBuildPlatform>},
      {"check_selected_launch_entry",
       {},
       I,
       with_args<check_selected_launch_entry, kBuildPlatform>},
  };
}

}  // namespace qb::desktop::apps
