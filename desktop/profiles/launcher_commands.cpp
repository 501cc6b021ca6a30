/*
 * Carries out the launcher's settings commands: each handler reads its arguments from a JSON
 * object, checks them, passes the change to the core preference, workspace or settings code, and
 * answers null or an error text. Results return through `stored` or `stored_text`, which call
 * `changed` only once the write has succeeded, so a refused change announces nothing. Removing a
 * workspace does the same steps inline because its error text also needs the path. The terminal
 * choice takes no callback, so its caller gets the answer alone.
 */
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/config/paths.h"
#include "core/config/settings_update.h"
#include "core/json/record.h"
#include "core/profiles/connection.h"
#include "core/resources/agents.h"
#include "core/terminal/terminal_choice.h"
#include "core/terminal/terminal_launch.h"
#include "core/workspace/launcher/preferences.h"
#include "core/workspace/roots/roots.h"
#include "desktop/profiles/args.h"
#include "desktop/profiles/commands.h"

namespace qb::desktop::profiles {

namespace prefs = agents::preferences;
namespace launcher_prefs = workspace::launcher;

namespace {

// Null after a stored change, announced; the change's text otherwise.
template <class Result>
Answer stored(Result result, const Changed& changed) {
  // For core calls whose error is an object: only its message() survives into the answer, as an
  // owned string.
  if (!result) return std::unexpected(std::string(result.error().message()));
  changed();
  return json::Json(nullptr);
}

// Same contract as `stored`, for core calls whose error is already plain text and can be moved
// straight into the answer.
Answer stored_text(std::expected<void, std::string> result, const Changed& changed) {
  if (!result) return std::unexpected(std::move(result.error()));
  changed();
  return json::Json(nullptr);
}

// The agents launcher_set_profile_connection accepts. The match is exact and case-sensitive, so
// "Codex" is refused while "codex" passes.
constexpr std::array<std::string_view, 7> kConnectionTargets = {
    "pi", "codex", "claude", "gemini", "opencode", "codex-desktop", "claude-desktop"};

}  // namespace

Answer launcher_set_selected_agent(const json::Json& args, const Changed& changed) {
  return stored(launcher_prefs::change_selected_agent(args::text(args, "agentId")), changed);
}

Answer launcher_set_default(const json::Json& args, const Changed& changed) {
  // The profile is optional and is passed on as received; what a missing one means is decided by
  // change_default_agent, not here.
  return stored(launcher_prefs::change_default_agent(args::text(args, "agentId"),
                                                     args::optional_text(args, "profileId")),
                changed);
}

Answer launcher_set_agent_profile(const json::Json& args, const Changed& changed) {
  return stored(launcher_prefs::change_agent_profile(args::text(args, "agentId"),
                                                     args::optional_text(args, "profileId")),
                changed);
}

Answer launcher_set_agent_launch_args(const json::Json& args, const Changed& changed) {
  auto launch_args = json::from_json<prefs::AgentLaunchArgs>(args.at("launchArgs"));
  if (!launch_args)
    return std::unexpected(
        "invalid args `launchArgs` for command `launcher_set_agent_launch_args`: " +
        launch_args.error().message());
  // The window's limit counts the entries received, blank ones included, list by list.
  if (launch_args->terminal.size() > prefs::kMaxLaunchArgs)
    return std::unexpected(
        fmt::format("terminal launch args cannot exceed {} entries", prefs::kMaxLaunchArgs));
  // Only the terminal list is given, with an empty acp list, so a bad terminal entry is reported
  // before the acp count is looked at. The normalized result is dropped: this call serves as a
  // check, and it works on a copy, so the lists still go to change_agent_launch_args as they were
  // received.
  if (auto terminal = prefs::normalize_launch_args({launch_args->terminal, {}}); !terminal)
    return std::unexpected(std::move(terminal.error()));
  // As with the terminal list, exactly kMaxLaunchArgs entries pass and one more fails.
  if (launch_args->acp.size() > prefs::kMaxLaunchArgs)
    return std::unexpected(
        fmt::format("acp launch args cannot exceed {} entries", prefs::kMaxLaunchArgs));
  return stored(launcher_prefs::change_agent_launch_args(args::text(args, "agentId"),
                                                         std::move(*launch_args)),
                changed);
}

Answer launcher_set_workspace(const json::Json& args, const Changed& changed) {
  // The folder is checked first, so a bad path is refused before an agent is worked out or
  // anything is written. From here on `*dir`, the checked form, is used instead of the raw
  // argument.
  auto dir = terminal::check_workspace_dir(args::text(args, "workspacePath"));
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::string agent;
  if (auto given = args::optional_text(args, "agentId")) {
    // A known name is replaced by its definition's id, and an unknown one is kept as given.
    // launcher_workspaces applies the same rule when it looks up the stored workspace, so both
    // sides agree on the key.
    const resources::AgentDef* def = resources::find_agent_def(*given);
    agent = def != nullptr ? def->id : *given;
  } else {
    // Without an agent in the arguments, the workspace goes to the agent that the stored
    // preferences and settings resolve to at this moment.
    const auto [settings, stored_prefs] = prefs::load_settings_with_prefs();
    agent = prefs::resolve_agent_id_with_selection(stored_prefs, settings);
  }
  // The built-in workspaces folder is only set as the agent's workspace, while any other folder
  // goes through the call that also registers it. The comparison uses paths_equal on the checked
  // folder, not on the text that was sent.
  if (config::paths_equal(*dir, config::workspaces_dir()))
    return stored_text(prefs::set_agent_workspace(agent, *dir), changed);
  return stored_text(prefs::set_agent_workspace_and_register(agent, *dir), changed);
}

Answer launcher_remove_workspace(const json::Json& args, const Changed& changed) {
  const std::filesystem::path path = args::text(args, "workspacePath");
  auto removed = workspace::roots::remove_workspace(path);
  // The wording depends on both the error and the path, which neither `stored` nor `stored_text`
  // can supply, so this handler announces the change itself.
  if (!removed)
    return std::unexpected(workspace::roots::remove_error_text(removed.error(), path).text);
  changed();
  return json::Json(nullptr);
}

Answer launcher_reorder_workspaces(const json::Json& args, const Changed& changed) {
  auto paths = args::text_list(args, "workspacePaths", "launcher_reorder_workspaces");
  if (!paths) return std::unexpected(std::move(paths.error()));
  // The sequence of the list is the request itself, so the conversion to paths keeps it,
  // duplicates included; judging the list is left to reorder_workspaces.
  const std::vector<std::filesystem::path> wanted(paths->begin(), paths->end());
  return stored_text(workspace::roots::reorder_workspaces(wanted), changed);
}

Answer launcher_set_terminal(const json::Json& args) {
  const std::string id = args::text(args, "terminalId");
  // Three checks run from general to specific: the name must be known, the terminal must be
  // launchable on this platform, and it must be installed. Each has its own message, and the
  // settings are touched only after all three pass.
  const auto kind = terminal::terminal_kind_from_name(id);
  if (!kind) return std::unexpected(fmt::format("unknown terminal: '{}'", id));
  if (!terminal::is_launchable(*kind))
    return std::unexpected(fmt::format("terminal '{}' is not supported on this platform", id));
  if (!terminal::is_available(*kind))
    return std::unexpected(fmt::format("terminal '{}' is not installed", id));
  // The edit happens inside the callback, on the settings root that update_settings_json hands
  // over, and goes through set_terminal_pref alone.
  auto written = config::update_settings_json(
      [&](json::Json& root) { return terminal::set_terminal_pref(root, *kind); });
  if (!written) return std::unexpected(std::move(written.error()));
  return json::Json(nullptr);
}

Answer launcher_set_compatibility_bridge(const json::Json& args, const Changed& changed) {
  const std::string text = args::text(args, "mode");
  std::optional<terminal::CompatibilityBridgeMode> mode;
  // The text is compared with the name of each mode, so the accepted spellings are exactly those
  // that launcher_preferences reports as "compatibilityBridge". A mode added to the enum must be
  // added to this list too, or it is refused as unknown.
  for (auto m : {terminal::CompatibilityBridgeMode::Auto, terminal::CompatibilityBridgeMode::On,
                 terminal::CompatibilityBridgeMode::Off}) {
    if (terminal::compatibility_bridge_name(m) == text) mode = m;
  }
  if (!mode) return std::unexpected(fmt::format("unknown compatibility bridge mode: '{}'", text));
  return stored_text(config::update_settings_json([&](json::Json& root) {
                       return terminal::set_compatibility_bridge_pref(root, *mode);
                     }),
                     changed);
}

Answer launcher_set_local_agent_api_enabled(const json::Json& args, const Changed& changed) {
  return stored(launcher_prefs::change_local_agent_api(args.at("enabled").get<bool>()), changed);
}

Answer launcher_set_local_agent_api_agent(const json::Json& args, const Changed& changed) {
  // A name that canonical_agent_id cannot resolve is an error here, whereas launcher_set_workspace
  // keeps an unknown name.
  auto agent = resources::canonical_agent_id(args::text(args, "agentId"));
  if (!agent) return std::unexpected(std::move(agent.error()));
  return stored(
      launcher_prefs::change_local_agent_api_agent(*agent, args.at("enabled").get<bool>()),
      changed);
}

Answer launcher_set_profile_connection(const json::Json& args, const Changed& changed) {
  const std::string agent = args::text(args, "agentId");
  // The target is checked before the preference is parsed, so an unsupported agent is reported
  // even when the preference is malformed too.
  if (std::find(kConnectionTargets.begin(), kConnectionTargets.end(), agent) ==
      kConnectionTargets.end())
    return std::unexpected(fmt::format("unsupported connection target: '{}'", agent));
  // The type is spelled from the global namespace because a plain `profiles::` here would find
  // qb::desktop::profiles, the namespace this code is in.
  auto preference =
      json::from_json<::qb::profiles::ProfileConnectionPreference>(args.at("preference"));
  if (!preference)
    return std::unexpected(
        "invalid args `preference` for command `launcher_set_profile_connection`: " +
        preference.error().message());
  return stored(
      launcher_prefs::change_profile_connection(args::text(args, "profileId"), agent, *preference),
      changed);
}

}  // namespace qb::desktop::profiles
