/*
 * Adapts the onboarding functions to the shape of window commands. Each wrapper takes its
 * arguments out of the call by key, awaits the area's function and returns its answer;
 * window_commands pairs each wrapper with a name and the keys and JSON shapes it relies on. The
 * wrappers do not check their arguments again, so a row and its wrapper must change together.
 */
#include "desktop/onboarding/commands.h"

#include <string>
#include <utility>

#include "desktop/onboarding/plugin_install.h"
#include "desktop/onboarding/plugin_manager.h"
#include "desktop/onboarding/plugin_session.h"
#include "desktop/onboarding/scans.h"
#include "desktop/onboarding/search_settings.h"
#include "desktop/onboarding/settings_commands.h"
#include "desktop/onboarding/update_checks.h"

namespace qb::desktop::onboarding {

namespace {

namespace asio = boost::asio;
using commands::Answer;
using commands::Call;

// The unused Call stays in the signature because a row's task slot takes a TaskBody.
asio::awaitable<Answer> get_settings_command(Call) {
  co_return co_await get_settings();
}
// The Call is copied into the coroutine, but its host and args are references, so the caller must
// keep both alive until the task ends.
asio::awaitable<Answer> save_settings_command(Call call) {
  auto saved = co_await save_settings(call.args.at("patch"));
  // Sent after a successful save and before the answer returns; a failed save announces nothing.
  if (saved) call.host.emit("launch-config-changed");
  co_return saved;
}
asio::awaitable<Answer> list_channel_plugins_command(Call) {
  co_return co_await list_channel_plugins();
}
asio::awaitable<Answer> uninstall_agent_integrations_command(Call call) {
  // Both flags are booleans passed by position, so swapping them would still compile and remove
  // the wrong integrations.
  co_return co_await uninstall_agent_integrations(call.args.at("removeMcp").get<bool>(),
                                                  call.args.at("removeSkills").get<bool>());
}

// Plugin sign-in: the sessions of this run outlive the single command.
asio::awaitable<Answer> plugin_auth_start(Call call) {
  co_return co_await onboarding_sessions().start(call.args.at("request"));
}
// Start, wait and cancel all go through onboarding_sessions(), which is how a later command
// reaches a sign-in begun by an earlier one.
asio::awaitable<Answer> plugin_auth_wait(Call call) {
  co_return co_await onboarding_sessions().wait(call.args.at("request"));
}
asio::awaitable<Answer> plugin_auth_cancel(Call call) {
  co_return co_await onboarding_sessions().cancel(call.args.at("request"));
}

// Update checks of the onboarding's agents and plugins.
asio::awaitable<Answer> check_agent_updates_command(Call call) {
  co_return co_await check_agent_updates(call.args.at("request"));
}
asio::awaitable<Answer> check_plugin_updates_command(Call call) {
  co_return co_await check_plugin_updates(call.args.at("request"));
}

// The managed plugin list, with or without the latest published versions.
asio::awaitable<Answer> list_managed_plugins(Call) {
  co_return co_await managed_plugins_json(false);
}
asio::awaitable<Answer> refresh_managed_plugins(Call) {
  co_return co_await managed_plugins_json(true);
}

// A catalog plugin's install at its pinned revision.
asio::awaitable<Answer> install_plugin(Call call) {
  // The suffix sits the other way round from save_settings_command: here install_plugin is the
  // wrapper and install_plugin_command the area's function.
  co_return co_await install_plugin_command(call.args.at("request"));
}
asio::awaitable<Answer> install_managed_plugin_command(Call call) {
  co_return co_await install_managed_plugin(call.args.at("request"));
}

// One search with the search settings being edited, by a search tool process of its own.
asio::awaitable<Answer> test_web_search_command(Call call) {
  // The row declares the request as Any, so it may be a null or a string here; its shape is left
  // to test_web_search.
  co_return co_await test_web_search(call.args.at("request"));
}

// The onboarding pages' scans of a tunnel provider's needs and of the ticked agent CLIs.
asio::awaitable<Answer> scan_tunnel_status_command(Call call) {
  // Both keys must be present, but either may hold any JSON value, null included.
  co_return co_await scan_tunnel_status(call.args.at("settings"), call.args.at("choices"));
}
asio::awaitable<Answer> scan_agent_install_status_command(Call call) {
  co_return co_await scan_agent_install_status(call.args.at("settings"), call.args.at("choices"));
}

asio::awaitable<Answer> check_plugin_status_command(Call call) {
  // The row's String kind ensures that the key exists and converts.
  co_return co_await check_plugin_status(call.args.at("pluginId").get<std::string>());
}

}  // namespace

// Rows follow the field order of Command: name, arguments, Runs, immediate body, task body. All
// are tasks, so the immediate slot is nullptr, and needs_controller keeps its default of false, so
// these commands are not refused for want of a controller. A key here must be spelled as in the
// wrapper's at(). For example, plugin_auth_wait with a string as request is turned away with
// "expected an object", while test_web_search accepts the same value and refuses an empty object
// as "missing".
std::vector<commands::Command> window_commands() {
  using K = commands::ArgKind;
  constexpr auto T = commands::Runs::Task;
  return {
      {"get_settings", {}, T, nullptr, get_settings_command},
      {"save_settings", {{"patch", K::Any}}, T, nullptr, save_settings_command},
      {"install_plugin", {{"request", K::Object}}, T, nullptr, install_plugin},
      {"test_web_search", {{"request", K::Any}}, T, nullptr, test_web_search_command},
      {"plugin_auth_wait", {{"request", K::Object}}, T, nullptr, plugin_auth_wait},
      {"plugin_auth_start", {{"request", K::Object}}, T, nullptr, plugin_auth_start},
      {"plugin_auth_cancel", {{"request", K::Object}}, T, nullptr, plugin_auth_cancel},
      {"scan_tunnel_status",
       {{"settings", K::Any}, {"choices", K::Any}},
       T,
       nullptr,
       scan_tunnel_status_command},
      {"check_plugin_status", {{"pluginId", K::String}}, T, nullptr, check_plugin_status_command},
      {"check_agent_updates", {{"request", K::Object}}, T, nullptr, check_agent_updates_command},
      {"list_channel_plugins", {}, T, nullptr, list_channel_plugins_command},
      {"check_plugin_updates", {{"request", K::Object}}, T, nullptr, check_plugin_updates_command},
      {"list_managed_plugins", {}, T, nullptr, list_managed_plugins},
      {"install_managed_plugin",
       {{"request", K::Object}},
       T,
       nullptr,
       install_managed_plugin_command},
      {"refresh_managed_plugins", {}, T, nullptr, refresh_managed_plugins},
      {"scan_agent_install_status",
       {{"settings", K::Any}, {"choices", K::Any}},
       T,
       nullptr,
       scan_agent_install_status_command},
      {"uninstall_agent_integrations",
       {{"removeMcp", K::Bool}, {"removeSkills", K::Bool}},
       T,
       nullptr,
       uninstall_agent_integrations_command},
  };
}

}  // namespace qb::desktop::onboarding
