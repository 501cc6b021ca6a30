#include "desktop/ui_commands.h"

#include <sys/utsname.h>

#include <fmt/format.h>
#include <algorithm>

#include "core/agents/ui_listings.h"
#include "core/auth/auth.h"
#include "core/config/settings_update.h"
#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/process/env/browser.h"
#include "core/rt/blocking.h"
#include "core/util/version.h"
#include "desktop/app.h"
#include "desktop/apps/commands.h"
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

Answer get_app_info(const Call&) {
  json::Json info = json::object_with_room(3);
  info["version"] = std::string(util::program_version());
  info["os"] = "linux";
  info["arch"] = machine_arch();
  return info;
}

Answer list_agents(const Call&) {
  return parsed(agents::list_agents_json());
}
Answer list_tunnels(const Call&) {
  return parsed(agents::list_tunnels_json());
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

// The onboarding's end as far as the daemon is concerned: the flag goes false once and only then
// the gate is signalled; the window and the tray hear "onboarding-complete".
asio::awaitable<Answer> finish_onboarding(Call call) {
  if (auto active = call.app.onboarding_active(); active && active->exchange(false)) {
    if (auto gate = call.app.onboarding_gate()) gate->signal();
  }
  call.app.emit("onboarding-complete");
  co_return json::Json(nullptr);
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

// ImmediateBody / TaskBody left empty: the command's body belongs to later work.
Command later(std::string_view name, std::vector<ArgSpec> args, Runs runs) {
  return Command{name, std::move(args), runs, nullptr, nullptr};
}

const std::vector<Command>& table() {
  static const std::vector<Command> all = [] {
    constexpr auto I = Runs::Immediate;
    constexpr auto T = Runs::Task;
    std::vector<Command> t;
    t.push_back({"list_agents", {}, I, list_agents});
    t.push_back({"get_app_info", {}, I, get_app_info});
    t.push_back(later("get_settings", {}, T));
    t.push_back({"list_tunnels", {}, I, list_tunnels});
    t.push_back(later("profiles_get", {{"id", K::String}}, T));
    t.push_back({"set_ui_locale", {{"locale", K::String}}, I, set_ui_locale});
    t.push_back(later("save_settings", {{"patch", K::Any}}, T));
    t.push_back({"startkit_plan", {{"choices", K::Object}}, I, startkit_plan});
    t.push_back({"startkit_scan",
                 {{"settings", K::Any}, {"choices", K::Object}},
                 T,
                 nullptr,
                 startkit_scan});
    t.push_back(later("profiles_list", {}, T));
    t.push_back({"get_auth_token", {}, I, get_auth_token});
    t.push_back(later("install_plugin", {{"request", K::Object}}, T));
    t.push_back(later("test_web_search", {{"request", K::Object}}, T));
    t.push_back(later("profiles_create", {{"draft", K::Object}}, T));
    t.push_back(later("profiles_upsert", {{"id", K::String}, {"draft", K::Object}}, T));
    t.push_back(later("profiles_delete", {{"id", K::String}}, T));
    t.push_back(
        later("profiles_launch", {{"id", K::String}, {"launchTarget", K::OptionalString}}, T));
    t.push_back({"restart_services", {}, T, nullptr, restart_services});
    t.push_back(later("plugin_auth_wait", {{"request", K::Object}}, T));
    t.push_back(later("profiles_reorder", {{"profileIds", K::Array}}, T));
    t.push_back(later("profiles_catalog", {}, I));
    t.push_back({"open_external_url", {{"url", K::String}}, I, nullptr, open_external_url});
    t.push_back(later("plugin_auth_start", {{"request", K::Object}}, T));
    t.push_back({"finish_onboarding", {}, T, nullptr, finish_onboarding});
    t.push_back({"startkit_manifest", {}, I, startkit_manifest});
    t.push_back(later("plugin_auth_cancel", {{"request", K::Object}}, T));
    t.push_back(later("scan_tunnel_status", {{"settings", K::Object}, {"choices", K::Object}}, T));
    t.push_back(later("check_plugin_status", {{"pluginId", K::String}}, T));
    t.push_back(later("check_agent_updates", {{"request", K::Object}}, T));
    t.push_back({"rescan_agent_entries", {}, T, nullptr, rescan_agent_entries});
    t.push_back(later("list_channel_plugins", {}, T));
    t.push_back(later("check_plugin_updates", {{"request", K::Object}}, T));
    t.push_back({"list_plugin_registry", {}, I, list_plugin_registry});
    t.push_back(later("list_managed_plugins", {}, T));
    t.push_back(later("launcher_set_default",
                      {{"agentId", K::String}, {"profileId", K::OptionalString}}, T));
    t.push_back(later("launcher_update_agent",
                      {{"agentId", K::String}, {"executablePath", K::OptionalString}}, T));
    t.push_back(later("launcher_set_terminal", {{"terminalId", K::String}}, T));
    t.push_back(later("install_managed_plugin", {{"request", K::Object}}, T));
    t.push_back({"start_startkit_install",
                 {{"settingsPatch", K::Any}, {"choices", K::Object}, {"runId", K::OptionalString}},
                 T,
                 nullptr,
                 start_startkit_install});
    t.push_back(later(
        "profiles_launch_resume",
        {{"id", K::String}, {"launchTarget", K::OptionalString}, {"sessionId", K::String}}, T));
    t.push_back(later("profiles_launch_direct", {{"agentId", K::String}}, T));
    t.push_back(later("launcher_list_sessions",
                      {{"agentId", K::String},
                       {"workspacePath", K::OptionalString},
                       {"includeArchived", K::Bool}},
                      T));
    t.push_back(later("launcher_set_workspace",
                      {{"workspacePath", K::String}, {"agentId", K::OptionalString}}, T));
    t.push_back({"get_desktop_app_entries", {}, I, get_desktop_app_entries});
    t.push_back(
        {"list_windows_start_apps", {{"agentId", K::String}}, T, nullptr, list_windows_start_apps});
    t.push_back(later("refresh_managed_plugins", {}, T));
    t.push_back({"cancel_startkit_install", {}, T, nullptr, cancel_startkit_install});
    t.push_back(later("profiles_launch_default", {}, T));
    t.push_back(later("profiles_test_connection", {{"draft", K::Object}}, T));
    t.push_back(later("launcher_list_workspaces", {{"agentId", K::String}}, T));
    t.push_back(later("launcher_get_preferences", {}, T));
    t.push_back({"get_local_agent_api_token", {}, I, get_local_agent_api_token});
    t.push_back(
        later("scan_agent_install_status", {{"settings", K::Object}, {"choices", K::Object}}, T));
    t.push_back(later("launcher_remove_workspace", {{"workspacePath", K::String}}, T));
    t.push_back({"rescan_desktop_app_entries", {}, T, nullptr, rescan_desktop_app_entries});
    t.push_back(later("launcher_set_agent_profile",
                      {{"agentId", K::String}, {"profileId", K::OptionalString}}, T));
    t.push_back({"check_selected_launch_entry", {}, I, check_selected_launch_entry});
    t.push_back(later("profiles_google_oauth_login", {}, T));
    t.push_back(later("launcher_set_selected_agent", {{"agentId", K::String}}, T));
    t.push_back(later("launcher_reorder_workspaces", {{"workspacePaths", K::Array}}, T));
    t.push_back(
        {"rotate_local_agent_api_token", {}, I, rotate_local_agent_api_token, nullptr, true});
    t.push_back(later("uninstall_agent_integrations",
                      {{"removeMcp", K::Bool}, {"removeSkills", K::Bool}}, T));
    t.push_back(later("profiles_google_oauth_status", {}, T));
    t.push_back(later("profiles_launch_direct_resume",
                      {{"agentId", K::String}, {"sessionId", K::String}}, T));
    t.push_back(later("launcher_set_agent_launch_args",
                      {{"agentId", K::String}, {"launchArgs", K::Array}}, T));
    t.push_back(later("launcher_set_profile_connection",
                      {{"profileId", K::String}, {"agentId", K::String}, {"preference", K::Any}},
                      T));
    t.push_back(later("launcher_agent_executable_latest",
                      {{"agentId", K::String}, {"executablePath", K::OptionalString}}, T));
    t.push_back(later("launcher_set_compatibility_bridge", {{"mode", K::String}}, T));
    t.push_back(later("launcher_set_agent_executable_path",
                      {{"agentId", K::String},
                       {"executablePath", K::OptionalString},
                       {"executableSourceLabel", K::OptionalString}},
                      T));
    t.push_back(later("launcher_set_local_agent_api_agent",
                      {{"agentId", K::String}, {"enabled", K::Bool}}, T));
    t.push_back(later("launcher_agent_executable_resolution",
                      {{"agentId", K::String}, {"scan", K::Bool}}, T));
    t.push_back(later("launcher_set_local_agent_api_enabled", {{"enabled", K::Bool}}, T));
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
