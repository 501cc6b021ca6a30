#include "desktop/ui_commands.h"

#include <sys/utsname.h>

#include <fmt/format.h>
#include <algorithm>

#include "core/agents/ui_listings.h"
#include "core/auth/auth.h"
#include "core/config/paths.h"
#include "core/config/settings_update.h"
#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/process/env/browser.h"
#include "core/profiles/catalog.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "core/util/version.h"
#include "desktop/app.h"
#include "desktop/apps/commands.h"
#include "desktop/onboarding/plugin_install.h"
#include "desktop/onboarding/plugin_manager.h"
#include "desktop/onboarding/plugin_session.h"
#include "desktop/onboarding/scans.h"
#include "desktop/onboarding/search_settings.h"
#include "desktop/onboarding/settings_commands.h"
#include "desktop/onboarding/update_checks.h"
#include "desktop/profiles/commands.h"
#include "desktop/profiles/test_connection.h"
#include "desktop/service_commands.h"
#include "desktop/startkit/commands.h"
#include "desktop/tray.h"
#include "desktop/tray_menu.h"

namespace qb::desktop::ui {

namespace asio = boost::asio;

namespace {

using K = ArgKind;
constexpr std::string_view kTarget = "quillbay_desktop";

json::Json parsed(const std::string& text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Json(nullptr);
}

// Also the data folder, where the window's previews of launch commands find what the program
// installed there (the agents' protocol adapters under plugins/).
Answer get_app_info(const Call&) {
  json::Json info = json::object_with_room(4);
  info["version"] = std::string(util::program_version());
  info["os"] = "linux";
  info["arch"] = machine_arch();
  info["dataDir"] = text::to_utf8_lossy(config::data_dir().native());
  return info;
}

Answer list_agents(const Call&) {
  return parsed(agents::list_agents_json());
}
Answer list_tunnels(const Call&) {
  return parsed(agents::list_tunnels_json());
}
// The embedded provider catalog, as the profile editor's provider picker lists it.
Answer profiles_catalog(const Call&) {
  return ::qb::profiles::catalog::picker_json(::qb::profiles::catalog::all_providers());
}
Answer list_plugin_registry(const Call&) {
  return parsed(agents::list_plugin_registry_json());
}
Answer get_auth_token(const Call&) {
  return parsed(auth::to_ui_json(auth::read_auth_file()));
}

Answer get_local_agent_api_token(const Call&) {
  return parsed(auth::to_ui_json(auth::read_stored_agent_token()));
}

Answer rotate_local_agent_api_token(const Call& call) {
  auto controller = call.app.controller();
  auto rotated = controller->context()->rotate_agent_token();
  if (!rotated) return std::unexpected(rotated.error());
  return json::Json(std::move(*rotated));
}

std::string open_failure_text(const process::env::browser::OpenFailure& failure) {
  using Kind = process::env::browser::OpenFailure::Kind;
  switch (failure.kind) {
    case Kind::Start:
      return failure.start_error.message();
    case Kind::Exit:
      return failure.exit_code ? process::env::browser::exit_status_text(*failure.exit_code)
                               : std::string("ended by a signal");
    case Kind::TimedOut:
      return "timed out";
  }
  return "failed";
}

asio::awaitable<Answer> open_external_url(Call call) {
  const std::string url = call.args.at("url").get<std::string>();
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    co_return std::unexpected("refused to open non-http URL: " + url);
  auto opened = co_await call.app.open_url(url);
  if (!opened)
    co_return std::unexpected("failed to open url: " + open_failure_text(opened.error()));
  co_return json::Json(nullptr);
}

Answer set_ui_locale(const Call& call) {
  const std::string text = call.args.at("locale").get<std::string>();
  const auto locale = tray::parse_ui_locale(text);
  if (!locale) return std::unexpected("unsupported locale: " + text);
  auto updated =
      config::update_settings_json([&](json::Json& doc) -> std::expected<void, std::string> {
        json::set_member(doc, "ui_locale", std::string(tray::ui_locale_setting(*locale)));
        return {};
      });
  if (!updated) return std::unexpected(updated.error());
  if (auto rebuilt = tray::rebuild_menu(call.app); !rebuilt)
    return std::unexpected(rebuilt.error());
  return json::Json(nullptr);
}

asio::awaitable<Answer> restart_services(Call call) {
  auto controller = call.app.controller();
  co_return co_await desktop::restart_services(controller.get());
}

// The launch entry commands (desktop/apps) take the checked arguments alone.
Answer get_desktop_app_entries(const Call& call) {
  return apps::get_desktop_app_entries(call.args);
}
Answer check_selected_launch_entry(const Call& call) {
  return apps::check_selected_launch_entry(call.args);
}
asio::awaitable<Answer> rescan_desktop_app_entries(Call call) {
  co_return co_await apps::rescan_desktop_app_entries(call.args);
}
asio::awaitable<Answer> list_windows_start_apps(Call call) {
  co_return co_await apps::list_windows_start_apps(call.args);
}
asio::awaitable<Answer> rescan_agent_entries(Call call) {
  co_return co_await apps::rescan_agent_entries(call.args);
}

// The onboarding's end: every plugin sign-in session closes, settings.json records "onboarded",
// the window and the tray hear "onboarding-complete", and the daemon comes up: a waiting daemon
// task is released through the gate (the flag goes false once), a running daemon restarts.
// The answer waits for the daemon's start, so that the page the window moves to next finds its
// routes served (a start while another runs ends with it).
asio::awaitable<Answer> finish_onboarding(Call call) {
  co_await onboarding::onboarding_sessions().close_all();
  if (auto stored = co_await onboarding::mark_onboarded(); !stored)
    co_return std::unexpected(std::move(stored.error()));
  call.app.emit("onboarding-complete");
  if (auto active = call.app.onboarding_active(); active && active->exchange(false)) {
    if (auto gate = call.app.onboarding_gate()) gate->signal();
    if (auto controller = call.app.controller()) {
      auto started = co_await controller->start();
      if (!started) co_return std::unexpected(std::move(started.error()));
    }
  } else if (auto restarted = co_await restart_daemon(call.app); !restarted) {
    co_return std::unexpected(std::move(restarted.error()));
  }
  co_return json::Json(nullptr);
}

// The onboarding's settings commands (desktop/onboarding); a saved patch announces the change.
asio::awaitable<Answer> get_settings(Call) {
  co_return co_await onboarding::get_settings();
}
asio::awaitable<Answer> save_settings(Call call) {
  auto saved = co_await onboarding::save_settings(call.args.at("patch"));
  if (saved) call.app.emit("launch-config-changed");
  co_return saved;
}
asio::awaitable<Answer> list_channel_plugins(Call) {
  co_return co_await onboarding::list_channel_plugins();
}
asio::awaitable<Answer> uninstall_agent_integrations(Call call) {
  co_return co_await onboarding::uninstall_agent_integrations(
      call.args.at("removeMcp").get<bool>(), call.args.at("removeSkills").get<bool>());
}

// Plugin sign-in: the sessions of this run outlive the single command.
asio::awaitable<Answer> plugin_auth_start(Call call) {
  co_return co_await onboarding::onboarding_sessions().start(call.args.at("request"));
}
asio::awaitable<Answer> plugin_auth_wait(Call call) {
  co_return co_await onboarding::onboarding_sessions().wait(call.args.at("request"));
}
asio::awaitable<Answer> plugin_auth_cancel(Call call) {
  co_return co_await onboarding::onboarding_sessions().cancel(call.args.at("request"));
}

// Update checks of the onboarding's agents and plugins.
asio::awaitable<Answer> check_agent_updates(Call call) {
  co_return co_await onboarding::check_agent_updates(call.args.at("request"));
}
asio::awaitable<Answer> check_plugin_updates(Call call) {
  co_return co_await onboarding::check_plugin_updates(call.args.at("request"));
}

// The managed plugin list, with or without the latest published versions.
asio::awaitable<Answer> list_managed_plugins(Call) {
  co_return co_await onboarding::managed_plugins_json(false);
}
asio::awaitable<Answer> refresh_managed_plugins(Call) {
  co_return co_await onboarding::managed_plugins_json(true);
}

// The profile, launcher and launch commands (desktop/profiles); the changes announce
// "launch-config-changed".
profiles::Changed config_changed(App& app) {
  return [&app] { app.emit("launch-config-changed"); };
}
Answer profiles_list(const Call& call) {
  return profiles::profiles_list(call.args);
}
Answer profiles_get(const Call& call) {
  return profiles::profiles_get(call.args);
}
Answer profiles_google_oauth_status(const Call& call) {
  return profiles::profiles_google_oauth_status(call.args);
}
Answer launcher_set_terminal(const Call& call) {
  return profiles::launcher_set_terminal(call.args);
}
Answer launcher_get_preferences(const Call& call) {
  return profiles::launcher_get_preferences(call.args);
}
Answer launcher_list_workspaces(const Call& call) {
  return profiles::launcher_list_workspaces(call.args);
}
Answer launcher_list_sessions(const Call& call) {
  return profiles::launcher_list_sessions(call.args);
}
Answer profiles_launch(const Call& call) {
  return profiles::profiles_launch(call.args);
}
Answer profiles_launch_resume(const Call& call) {
  return profiles::profiles_launch_resume(call.args);
}
Answer profiles_launch_direct(const Call& call) {
  return profiles::profiles_launch_direct(call.args);
}
Answer profiles_launch_direct_resume(const Call& call) {
  return profiles::profiles_launch_direct_resume(call.args);
}
Answer profiles_launch_default(const Call& call) {
  return profiles::profiles_launch_default(call.args);
}
Answer profiles_create(const Call& call) {
  return profiles::profiles_create(call.args, config_changed(call.app));
}
Answer profiles_upsert(const Call& call) {
  return profiles::profiles_upsert(call.args, config_changed(call.app));
}
Answer profiles_delete(const Call& call) {
  return profiles::profiles_delete(call.args, config_changed(call.app));
}
Answer profiles_reorder(const Call& call) {
  return profiles::profiles_reorder(call.args, config_changed(call.app));
}
Answer launcher_set_selected_agent(const Call& call) {
  return profiles::launcher_set_selected_agent(call.args, config_changed(call.app));
}
Answer launcher_set_default(const Call& call) {
  return profiles::launcher_set_default(call.args, config_changed(call.app));
}
Answer launcher_set_agent_profile(const Call& call) {
  return profiles::launcher_set_agent_profile(call.args, config_changed(call.app));
}
Answer launcher_set_agent_launch_args(const Call& call) {
  return profiles::launcher_set_agent_launch_args(call.args, config_changed(call.app));
}
Answer launcher_set_workspace(const Call& call) {
  return profiles::launcher_set_workspace(call.args, config_changed(call.app));
}
Answer launcher_remove_workspace(const Call& call) {
  return profiles::launcher_remove_workspace(call.args, config_changed(call.app));
}
Answer launcher_reorder_workspaces(const Call& call) {
  return profiles::launcher_reorder_workspaces(call.args, config_changed(call.app));
}
Answer launcher_set_compatibility_bridge(const Call& call) {
  return profiles::launcher_set_compatibility_bridge(call.args, config_changed(call.app));
}
Answer launcher_set_local_agent_api_enabled(const Call& call) {
  return profiles::launcher_set_local_agent_api_enabled(call.args, config_changed(call.app));
}
Answer launcher_set_local_agent_api_agent(const Call& call) {
  return profiles::launcher_set_local_agent_api_agent(call.args, config_changed(call.app));
}
Answer launcher_set_profile_connection(const Call& call) {
  return profiles::launcher_set_profile_connection(call.args, config_changed(call.app));
}
asio::awaitable<Answer> profiles_google_oauth_login(Call call) {
  co_return co_await profiles::profiles_google_oauth_login(call.args);
}

asio::awaitable<Answer> launcher_agent_executable_resolution(Call call) {
  co_return co_await profiles::launcher_agent_executable_resolution(call.args);
}
asio::awaitable<Answer> launcher_set_agent_executable_path(Call call) {
  auto changed = config_changed(call.app);
  co_return co_await profiles::launcher_set_agent_executable_path(call.args, std::move(changed));
}
asio::awaitable<Answer> launcher_update_agent(Call call) {
  co_return co_await profiles::launcher_update_agent(call.args);
}
asio::awaitable<Answer> launcher_agent_executable_latest(Call call) {
  co_return co_await profiles::launcher_agent_executable_latest(call.args);
}

asio::awaitable<Answer> profiles_test_connection(Call call) {
  co_return co_await profiles::test_profile_connection(call.args);
}

// A catalog plugin's install at its pinned revision.
asio::awaitable<Answer> install_plugin(Call call) {
  co_return co_await onboarding::install_plugin_command(call.args.at("request"));
}

asio::awaitable<Answer> install_managed_plugin(Call call) {
  co_return co_await onboarding::install_managed_plugin(call.args.at("request"));
}

// One search with the search settings being edited, by a search tool process of its own.
asio::awaitable<Answer> test_web_search(Call call) {
  co_return co_await onboarding::test_web_search(call.args.at("request"));
}

// The onboarding pages' scans of a tunnel provider's needs and of the ticked agent CLIs.
asio::awaitable<Answer> scan_tunnel_status(Call call) {
  co_return co_await onboarding::scan_tunnel_status(call.args.at("settings"),
                                                    call.args.at("choices"));
}
asio::awaitable<Answer> scan_agent_install_status(Call call) {
  co_return co_await onboarding::scan_agent_install_status(call.args.at("settings"),
                                                           call.args.at("choices"));
}

asio::awaitable<Answer> check_plugin_status(Call call) {
  co_return co_await onboarding::check_plugin_status(call.args.at("pluginId").get<std::string>());
}

// The startkit commands: their events go out as the app's named events.
startkit::Emit app_emitter(App& app) {
  return
      [&app](const std::string& name, json::Json payload) { app.emit(name, std::move(payload)); };
}
Answer startkit_manifest(const Call&) {
  return startkit::manifest_command();
}
Answer startkit_plan(const Call& call) {
  return startkit::plan_command(call.args.at("choices"));
}
asio::awaitable<Answer> startkit_scan(Call call) {
  auto scan = startkit::scan_command(call.args.at("settings"), call.args.at("choices"),
                                     app_emitter(call.app));
  co_return co_await std::move(scan);
}
asio::awaitable<Answer> start_startkit_install(Call call) {
  auto start = startkit::start_install_command(call.args, app_emitter(call.app),
                                               startkit::run_registry(), call.app.executor());
  co_return co_await std::move(start);
}
asio::awaitable<Answer> cancel_startkit_install(Call) {
  co_return startkit::cancel_install_command(startkit::run_registry());
}

const std::vector<Command>& table() {
  static const std::vector<Command> all = [] {
    constexpr auto I = Runs::Immediate;
    constexpr auto T = Runs::Task;
    std::vector<Command> t;
    t.push_back({"list_agents", {}, I, list_agents});
    t.push_back({"get_app_info", {}, I, get_app_info});
    t.push_back({"get_settings", {}, T, nullptr, get_settings});
    t.push_back({"list_tunnels", {}, I, list_tunnels});
    t.push_back({"profiles_get", {{"id", K::String}}, T, profiles_get});
    t.push_back({"set_ui_locale", {{"locale", K::String}}, I, set_ui_locale});
    t.push_back({"save_settings", {{"patch", K::Any}}, T, nullptr, save_settings});
    t.push_back({"startkit_plan", {{"choices", K::Object}}, I, startkit_plan});
    t.push_back({"startkit_scan",
                 {{"settings", K::Any}, {"choices", K::Object}},
                 T,
                 nullptr,
                 startkit_scan});
    t.push_back({"profiles_list", {}, T, profiles_list});
    t.push_back({"get_auth_token", {}, I, get_auth_token});
    t.push_back({"install_plugin", {{"request", K::Object}}, T, nullptr, install_plugin});
    t.push_back({"test_web_search", {{"request", K::Any}}, T, nullptr, test_web_search});
    t.push_back({"profiles_create", {{"draft", K::Any}}, T, profiles_create});
    t.push_back({"profiles_upsert", {{"id", K::String}, {"draft", K::Any}}, T, profiles_upsert});
    t.push_back({"profiles_delete", {{"id", K::String}}, T, profiles_delete});
    t.push_back(
        {"profiles_launch", {{"id", K::String}, {"launchTarget", K::String}}, T, profiles_launch});
    t.push_back({"restart_services", {}, T, nullptr, restart_services});
    t.push_back({"plugin_auth_wait", {{"request", K::Object}}, T, nullptr, plugin_auth_wait});
    t.push_back({"profiles_reorder", {{"profileIds", K::Array}}, T, profiles_reorder});
    t.push_back({"profiles_catalog", {}, I, profiles_catalog});
    t.push_back({"open_external_url", {{"url", K::String}}, I, nullptr, open_external_url});
    t.push_back({"plugin_auth_start", {{"request", K::Object}}, T, nullptr, plugin_auth_start});
    t.push_back({"finish_onboarding", {}, T, nullptr, finish_onboarding});
    t.push_back({"startkit_manifest", {}, I, startkit_manifest});
    t.push_back({"plugin_auth_cancel", {{"request", K::Object}}, T, nullptr, plugin_auth_cancel});
    t.push_back({"scan_tunnel_status",
                 {{"settings", K::Any}, {"choices", K::Any}},
                 T,
                 nullptr,
                 scan_tunnel_status});
    t.push_back(
        {"check_plugin_status", {{"pluginId", K::String}}, T, nullptr, check_plugin_status});
    t.push_back({"check_agent_updates", {{"request", K::Object}}, T, nullptr, check_agent_updates});
    t.push_back({"rescan_agent_entries", {}, T, nullptr, rescan_agent_entries});
    t.push_back({"list_channel_plugins", {}, T, nullptr, list_channel_plugins});
    t.push_back(
        {"check_plugin_updates", {{"request", K::Object}}, T, nullptr, check_plugin_updates});
    t.push_back({"list_plugin_registry", {}, I, list_plugin_registry});
    t.push_back({"list_managed_plugins", {}, T, nullptr, list_managed_plugins});
    t.push_back({"launcher_set_default",
                 {{"agentId", K::String}, {"profileId", K::OptionalString}},
                 T,
                 launcher_set_default});
    t.push_back({"launcher_update_agent",
                 {{"agentId", K::String}, {"executablePath", K::OptionalString}},
                 T,
                 nullptr,
                 launcher_update_agent});
    t.push_back({"launcher_set_terminal", {{"terminalId", K::String}}, T, launcher_set_terminal});
    t.push_back(
        {"install_managed_plugin", {{"request", K::Object}}, T, nullptr, install_managed_plugin});
    t.push_back({"start_startkit_install",
                 {{"settingsPatch", K::Any}, {"choices", K::Object}, {"runId", K::OptionalString}},
                 T,
                 nullptr,
                 start_startkit_install});
    t.push_back({"profiles_launch_resume",
                 {{"id", K::String}, {"launchTarget", K::String}, {"sessionId", K::String}},
                 T,
                 profiles_launch_resume});
    t.push_back({"profiles_launch_direct", {{"agentId", K::String}}, T, profiles_launch_direct});
    t.push_back(
        {"launcher_list_sessions",
         {{"agentId", K::String}, {"workspacePath", K::String}, {"includeArchived", K::Bool}},
         T,
         launcher_list_sessions});
    t.push_back({"launcher_set_workspace",
                 {{"workspacePath", K::String}, {"agentId", K::OptionalString}},
                 T,
                 launcher_set_workspace});
    t.push_back({"get_desktop_app_entries", {}, I, get_desktop_app_entries});
    t.push_back(
        {"list_windows_start_apps", {{"agentId", K::String}}, T, nullptr, list_windows_start_apps});
    t.push_back({"refresh_managed_plugins", {}, T, nullptr, refresh_managed_plugins});
    t.push_back({"cancel_startkit_install", {}, T, nullptr, cancel_startkit_install});
    t.push_back({"profiles_launch_default", {}, T, profiles_launch_default});
    t.push_back(
        {"profiles_test_connection", {{"draft", K::Any}}, T, nullptr, profiles_test_connection});
    t.push_back({"launcher_list_workspaces",
                 {{"agentId", K::OptionalString}},
                 T,
                 launcher_list_workspaces});
    t.push_back({"launcher_get_preferences", {}, T, launcher_get_preferences});
    t.push_back({"get_local_agent_api_token", {}, I, get_local_agent_api_token});
    t.push_back({"scan_agent_install_status",
                 {{"settings", K::Any}, {"choices", K::Any}},
                 T,
                 nullptr,
                 scan_agent_install_status});
    t.push_back({"launcher_remove_workspace",
                 {{"workspacePath", K::String}},
                 T,
                 launcher_remove_workspace});
    t.push_back({"rescan_desktop_app_entries", {}, T, nullptr, rescan_desktop_app_entries});
    t.push_back({"launcher_set_agent_profile",
                 {{"agentId", K::String}, {"profileId", K::OptionalString}},
                 T,
                 launcher_set_agent_profile});
    t.push_back({"check_selected_launch_entry", {}, I, check_selected_launch_entry});
    t.push_back({"profiles_google_oauth_login", {}, T, nullptr, profiles_google_oauth_login});
    t.push_back(
        {"launcher_set_selected_agent", {{"agentId", K::String}}, T, launcher_set_selected_agent});
    t.push_back({"launcher_reorder_workspaces",
                 {{"workspacePaths", K::Array}},
                 T,
                 launcher_reorder_workspaces});
    t.push_back(
        {"rotate_local_agent_api_token", {}, I, rotate_local_agent_api_token, nullptr, true});
    t.push_back({"uninstall_agent_integrations",
                 {{"removeMcp", K::Bool}, {"removeSkills", K::Bool}},
                 T,
                 nullptr,
                 uninstall_agent_integrations});
    t.push_back({"profiles_google_oauth_status", {}, T, profiles_google_oauth_status});
    t.push_back({"profiles_launch_direct_resume",
                 {{"agentId", K::String}, {"sessionId", K::String}},
                 T,
                 profiles_launch_direct_resume});
    t.push_back({"launcher_set_agent_launch_args",
                 {{"agentId", K::String}, {"launchArgs", K::Any}},
                 T,
                 launcher_set_agent_launch_args});
    t.push_back({"launcher_set_profile_connection",
                 {{"profileId", K::String}, {"agentId", K::String}, {"preference", K::Any}},
                 T,
                 launcher_set_profile_connection});
    t.push_back({"launcher_agent_executable_latest",
                 {{"agentId", K::String}, {"executablePath", K::String}},
                 T,
                 nullptr,
                 launcher_agent_executable_latest});
    t.push_back({"launcher_set_compatibility_bridge",
                 {{"mode", K::String}},
                 T,
                 launcher_set_compatibility_bridge});
    t.push_back({"launcher_set_agent_executable_path",
                 {{"agentId", K::String},
                  {"executablePath", K::OptionalString},
                  {"executableSourceLabel", K::OptionalString}},
                 T,
                 nullptr,
                 launcher_set_agent_executable_path});
    t.push_back({"launcher_set_local_agent_api_agent",
                 {{"agentId", K::String}, {"enabled", K::Bool}},
                 T,
                 launcher_set_local_agent_api_agent});
    t.push_back({"launcher_agent_executable_resolution",
                 {{"agentId", K::String}},
                 T,
                 nullptr,
                 launcher_agent_executable_resolution});
    t.push_back({"launcher_set_local_agent_api_enabled",
                 {{"enabled", K::Bool}},
                 T,
                 launcher_set_local_agent_api_enabled});
    return t;
  }();
  return all;
}

bool fits(ArgKind kind, const json::Json* value) {
  switch (kind) {
    case ArgKind::OptionalString:
      return value == nullptr || value->is_null() || value->is_string();
    case ArgKind::String:
      return value != nullptr && value->is_string();
    case ArgKind::Bool:
      return value != nullptr && value->is_boolean();
    case ArgKind::Object:
      return value != nullptr && value->is_object();
    case ArgKind::Array:
      return value != nullptr && value->is_array();
    case ArgKind::Any:
      return value != nullptr;
  }
  return false;
}

std::string_view kind_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::String:
      return "a string";
    case ArgKind::OptionalString:
      return "a string or null";
    case ArgKind::Bool:
      return "a boolean";
    case ArgKind::Object:
      return "an object";
    case ArgKind::Array:
      return "an array";
    case ArgKind::Any:
      return "a value";
  }
  return "a value";
}

}  // namespace

std::span<const Command> commands() {
  return table();
}

const Command* find_command(std::string_view name) {
  const auto& all = table();
  const auto it =
      std::find_if(all.begin(), all.end(), [&](const Command& c) { return c.name == name; });
  return it == all.end() ? nullptr : &*it;
}

std::expected<void, std::string> check_args(const Command& command, const json::Json& args) {
  if (!args.is_null() && !args.is_object())
    return std::unexpected(fmt::format(
        "invalid args for command `{}`: the arguments must be an object", command.name));
  for (const auto& arg : command.args) {
    const json::Json* value = args.is_object() ? json::find_member(args, arg.name) : nullptr;
    if (fits(arg.kind, value)) continue;
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", arg.name, command.name,
                    value == nullptr ? std::string("missing")
                                     : "expected " + std::string(kind_text(arg.kind))));
  }
  return {};
}

asio::awaitable<std::expected<json::Json, DispatchError>> dispatch(App& app, std::string_view name,
                                                                   json::Json args,
                                                                   std::uint16_t port) {
  using Kind = DispatchError::Kind;
  const Command* command = find_command(name);
  if (command == nullptr)
    co_return std::unexpected(
        DispatchError{Kind::UnknownCommand, fmt::format("command {} not found", name)});
  if (auto checked = check_args(*command, args); !checked)
    co_return std::unexpected(DispatchError{Kind::InvalidArgs, checked.error()});
  if (command->needs_controller && !app.controller())
    co_return std::unexpected(DispatchError{
        Kind::MissingState,
        fmt::format("state not managed for command `{}`: the daemon controller", command->name)});
  if (command->immediate == nullptr && command->task == nullptr)
    co_return std::unexpected(DispatchError{
        Kind::Failed, fmt::format("command {} is not available in this build yet", command->name)});
  Answer answer;
  if (command->immediate != nullptr) {
    auto run = [&app, &args, port, body = command->immediate] {
      return body(Call{app, args, port});
    };
    answer = co_await rt::spawn_blocking(std::move(run));
  } else {
    const Call call{app, args, port};
    answer = co_await command->task(call);
  }
  if (!answer) {
    log::write(log::Level::Debug, kTarget, "UI command failed", {{"command", std::string(name)}});
    co_return std::unexpected(DispatchError{Kind::Failed, std::move(answer.error())});
  }
  co_return std::move(*answer);
}

std::string machine_arch() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

}  // namespace qb::desktop::ui
