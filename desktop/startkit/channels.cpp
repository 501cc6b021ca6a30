/*
 * Installs the chosen channel plugins one at a time and sums the outcomes up in one item report.
 * The loop over the chosen ids awaits one installation before it starts the next; each looks its
 * catalog entry up, leaves a ready plugin alone and otherwise hands the checked entry to the
 * plugin installer. Progress lines and the skip set share one id form. The coroutines hold the run
 * by reference, so the caller keeps it alive until they finish.
 */
#include "desktop/startkit/channels.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "desktop/plugin_install/plugin_install.h"

namespace qb::desktop::startkit {

namespace asio = boost::asio;
namespace sk = qb::startkit;
using S = StartkitItemStatus;

namespace {

// The run's own entry of that id, else the built-in catalog's.
const resources::PluginDef* find_entry(const ChannelRun& run, std::string_view id) {
  const auto& own = run.options.plugin_catalog;
  const auto found =
      std::ranges::find_if(own, [id](const resources::PluginDef& def) { return def.id == id; });
  // An own entry wins over a built-in one with the same id; the pointer refers into the run's
  // options, so it is only good while the run lives.
  if (found != own.end()) return &*found;
  return resources::plugin_def(id);
}

void send(const ChannelRun& run, const std::string& id, std::string label, S status,
          std::string message) {
  // An empty progress function is allowed and simply drops the line.
  if (run.progress) run.progress(id, std::move(label), status, std::move(message));
}

}  // namespace

std::string plugin_progress_id(std::string_view channel_id) {
  return "channels.plugins." + std::string(channel_id);
}

asio::awaitable<std::expected<void, errors::ChainError>> install_channel_plugin(
    std::string channel_id, const ChannelRun& run) {
  const std::string id = plugin_progress_id(channel_id);
  const resources::PluginDef* def = find_entry(run, channel_id);
  if (def != nullptr && plugin_install::inspect_installed_entry(*def) == "ready") {
    send(run, id, channel_id, S::Ok, channel_id + " plugin already installed");
    co_return std::expected<void, errors::ChainError>{};
  }
  if (def == nullptr) {
    errors::ChainError missing("channel plugin '" + channel_id + "' not found in registry");
    send(run, id, channel_id, S::Error, missing.message());
    co_return std::unexpected(std::move(missing));
  }
  const std::string name = def->name;
  send(run, id, name, S::Running, "Installing " + name + " plugin");

  std::expected<void, errors::ChainError> outcome;
  // A rejected entry and a failed installation both end in `outcome`, so they share the one
  // closing error line below.
  if (auto entry = plugin_install::checked_catalog_entry(*def); !entry) {
    outcome = std::unexpected(errors::ChainError(std::move(entry.error())));
  } else {
    plugin_install::InstallHooks hooks;
    // The references stay valid because this coroutine's frame holds `id` and `name` until the
    // awaited installation is over.
    hooks.progress = [&run, &id, &name](std::string_view line) {
      send(run, id, name, S::Running, std::string(line));
    };
    hooks.cancel = run.cancel;
    hooks.env = run.options.npm_env;
    hooks.node = run.options.node;
    auto install = plugin_install::install_plugin_entry(std::move(*entry), std::move(hooks));
    auto installed = co_await std::move(install);
    if (!installed) outcome = std::unexpected(std::move(installed.error()));
  }
  if (!outcome) {
    send(run, id, name, S::Error, outcome.error().message());
    co_return outcome;
  }
  send(run, id, name, S::Ok, "Plugin is installed");
  co_return outcome;
}

asio::awaitable<StartkitItemReport> install_channel_plugins(const sk::StartkitItem& item,
                                                            const ChannelRun& run) {
  if (run.channels.empty())
    co_return sk::item_report(item, S::Skipped, "No channel plugins selected");
  std::size_t attempted = 0;
  std::size_t failed = 0;
  for (const auto& channel : run.channels) {
    // Looked at before each plugin, so a cancel during one plugin keeps the next from starting.
    if (run.cancel != nullptr && run.cancel->load())
      co_return sk::item_report(item, S::Skipped, "Cancelled");
    const std::string id = plugin_progress_id(channel);
    if (run.skipped != nullptr && run.skipped->contains(id)) {
      send(run, id, channel, S::Skipped, "Skipped for now");
      continue;
    }
    // Counted after the skip test: three chosen, one skipped and one failing gives "1 of 2".
    ++attempted;
    auto install = install_channel_plugin(channel, run);
    if (!co_await std::move(install)) ++failed;
  }
  if (failed > 0) {
    StartkitItemReport report = sk::item_report(
        item, S::Error,
        fmt::format("{} of {} channel plugins failed to install", failed, attempted));
    report.actions = {"install"};
    co_return report;
  }
  if (attempted > 0) co_return sk::item_report(item, S::Ok, "Channel plugins are ready");
  co_return sk::item_report(item, S::Skipped, "All selected channel plugins were skipped");
}

}  // namespace qb::desktop::startkit
