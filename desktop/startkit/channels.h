#pragma once

// The guided installation's channel plugins item: each chosen plugin installed in turn from its
// catalog entry (pinned revision, system git, npm) through a staging folder beside its plugin
// folder, with progress lines of its own ("channels.plugins.<id>"), and one report for the item.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/errors/chain.h"
#include "core/startkit/manifest.h"
#include "core/startkit/reports.h"
#include "desktop/startkit/checks.h"

namespace qb::desktop::startkit {

// Sends one progress line of a plugin: its progress id, label, status and message.
using PluginProgress =
    std::function<void(std::string id, std::string label, StartkitItemStatus, std::string message)>;

// What the item's installation works with.
struct ChannelRun {
  std::vector<std::string> channels;  // the chosen plugin ids, in order
  const std::unordered_set<std::string>* skipped = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  PluginProgress progress;
  InstallOptions options;
};

// The progress id of a plugin: "channels.plugins.<id>".
std::string plugin_progress_id(std::string_view channel_id);

// Installs the chosen plugins one after another; a failing plugin does not stop the others.
// Reports: "skipped" ("No channel plugins selected", "Cancelled", "All selected channel plugins
// were skipped"), "error" ("<failed> of <attempted> channel plugins failed to install", action
// "install") or "ok" ("Channel plugins are ready").
boost::asio::awaitable<StartkitItemReport> install_channel_plugins(
    const qb::startkit::StartkitItem& item, const ChannelRun& run);

// One plugin: "ok" at once when it is installed and found; else its catalog entry installed into
// the plugins folder. The error is the one that ended it, after its closing line was sent.
boost::asio::awaitable<std::expected<void, errors::ChainError>> install_channel_plugin(
    std::string channel_id, const ChannelRun& run);

}  // namespace qb::desktop::startkit
