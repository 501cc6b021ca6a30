/*
 * Two commands, each taking a catalog plugin id: one works out the plugin's install state on the
 * blocking-work pool, the other decodes the request, looks the id up in the catalog and awaits the
 * install. The first step that fails ends the command, and its error is answered as plain text.
 */
#include "desktop/onboarding/plugin_install.h"

#include <string_view>
#include <tuple>
#include <utility>

#include "core/json/record.h"
#include "desktop/onboarding/settings_commands.h"

namespace qb::desktop::onboarding {

struct InstallPluginRequest {
  std::string plugin_id;
};

}  // namespace qb::desktop::onboarding

template <>
struct qb::json::Describe<qb::desktop::onboarding::InstallPluginRequest> {
  using T = qb::desktop::onboarding::InstallPluginRequest;
  static constexpr std::string_view name = "InstallPluginRequest";
  static constexpr auto fields = std::tuple{field("pluginId", &T::plugin_id)};
};

namespace qb::desktop::onboarding {

namespace asio = boost::asio;
asio::awaitable<std::expected<json::Json, std::string>> check_plugin_status(std::string plugin_id) {
  // The id is moved into the closure, so the blocking work owns its copy and doesn't refer to the
  // coroutine's parameter.
  auto inspect = [plugin_id = std::move(plugin_id)]() -> std::expected<json::Json, std::string> {
    return json::Json(plugin_install::inspect_installed_plugin(plugin_id));
  };
  co_return co_await run_blocking_command(std::move(inspect));
}

asio::awaitable<std::expected<json::Json, std::string>> install_plugin_command(json::Json request) {
  auto read = json::from_json<InstallPluginRequest>(request);
  if (!read) co_return std::unexpected(read.error().message());
  // An id that the catalog lookup refuses ends the command here, before any install work has
  // begun.
  auto entry = plugin_install::catalog_entry(read->plugin_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto installed = co_await plugin_install::install_plugin_entry(std::move(*entry));
  if (!installed) co_return std::unexpected(installed.error().message());
  co_return to_json(*installed);
}

}  // namespace qb::desktop::onboarding
