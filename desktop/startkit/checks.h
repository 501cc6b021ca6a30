#pragma once

// The state of one startkit item on this computer, found without changing anything, and the
// install steps that share its rules: the agent CLI items (found through the agent detection,
// installed with npm into the managed prefix or globally), the managed npm packages, and the
// concurrent check of a list of items under a time limit.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/install/global_cli.h"
#include "core/agents/install/install_cli.h"
#include "core/errors/chain.h"
#include "core/json/json.h"
#include "core/resources/plugins.h"
#include "core/runtimes/releases.h"
#include "core/startkit/manifest.h"
#include "core/startkit/reports.h"

namespace qb::desktop::startkit {

using qb::startkit::StartkitItemReport;
using qb::startkit::StartkitItemStatus;

// What the checks of one scan or run share.
struct CheckContext {
  qb::startkit::Manifest manifest;
  qb::startkit::ScriptPaths paths;
  std::string platform;
};

// The manifest with this program's paths and platform. The error is the manifest's.
std::expected<CheckContext, std::string> load_check_context();

// Reports a step of an item's install ("running" with a message).
using ItemProgress =
    std::function<void(const qb::startkit::StartkitItem&, StartkitItemStatus, std::string)>;

// How installs run: npm's and git's environment (the child environment when unset), the global
// install's user PATH update, where a managed Node.js comes from (the run sets the source of the
// chosen download source), and plugin catalog entries that stand in for the built-in ones of the
// same id.
struct InstallOptions {
  std::optional<process::env::EnvMap> npm_env;
  agents::install::GlobalCliOptions global;
  agents::install::NodeSetup node{};
  std::vector<resources::PluginDef> plugin_catalog{};
};

// The Node.js release index and downloads of the choices' source, else of the source "global".
// Error: "startkit source '<id>' not found" (the chosen id).
std::expected<runtimes::NodeDistSource, std::string> node_dist_source(
    const qb::startkit::Manifest& manifest, const qb::startkit::StartkitChoices& choices);

// Added to the manual hint of a missing or too old system Node.js: the wizard's toolchain choice
// that installs one of the program's own.
inline constexpr std::string_view kPortableNodeOffer =
    "Or choose the Portable toolchain and Quillbay installs its own Node.js.";

// The check of one item (the portable toolchain's Node.js and Git, agent CLIs, managed npm
// packages, settings, channel plugins, else its detect script). Never fails.
boost::asio::awaitable<StartkitItemReport> check_item(const CheckContext& ctx,
                                                      const qb::startkit::StartkitItem& item,
                                                      const json::Json& settings,
                                                      const qb::startkit::StartkitChoices& choices);

// An agent CLI item: "ok" with the selected executable, "missing" with ["install"] when the
// agent installs with npm, else "blocked" with the manual install hints.
boost::asio::awaitable<StartkitItemReport> check_agent_cli(
    const qb::startkit::StartkitItem& item, std::string agent_id,
    const qb::startkit::StartkitChoices& choices);

// The install step of an agent CLI item: the check, npm (managed prefix or global) when the CLI
// is missing, and the check again. Never fails: problems become "error" or "blocked" reports.
boost::asio::awaitable<StartkitItemReport> ensure_agent_cli(
    const qb::startkit::StartkitItem& item, std::string agent_id,
    const qb::startkit::StartkitChoices& choices, const ItemProgress& progress,
    const std::atomic<bool>* cancel, const InstallOptions& options = {});

// A managed npm package item: "blocked" without package or folder, "missing" when not installed
// in its folder, else "ok" with the program's path.
StartkitItemReport check_managed_npm_package(const qb::startkit::StartkitItem& item);

// Installs a missing managed npm package into its folder and checks it again. The error is the
// npm install's.
boost::asio::awaitable<std::expected<StartkitItemReport, errors::ChainError>> install_npm_package(
    const qb::startkit::StartkitItem& item, const ItemProgress& progress,
    const std::atomic<bool>* cancel, const InstallOptions& options = {});

// Adds the manual install of an agent to a report: ["manual"], the catalog's native install
// command, and the install page of kiro and cursor.
StartkitItemReport with_manual_install(StartkitItemReport report, std::string_view agent_id);

// Checks the items with these ids side by side, each under `limit` ("error"/"Check timed out"
// when it runs longer; its script is ended with the script's process group). Ids the manifest
// lacks are skipped.
// Reports come in the order of the ids. The error is the manifest's.
boost::asio::awaitable<std::expected<std::vector<StartkitItemReport>, std::string>>
scan_items_concurrently(std::chrono::milliseconds limit, json::Json settings,
                        qb::startkit::StartkitChoices choices, std::vector<std::string> item_ids);

// The same over a given manifest, paths and platform.
boost::asio::awaitable<std::expected<std::vector<StartkitItemReport>, std::string>> scan_items_in(
    std::shared_ptr<const CheckContext> ctx, std::chrono::milliseconds limit, json::Json settings,
    qb::startkit::StartkitChoices choices, std::vector<std::string> item_ids);

// One check under a time limit (the item's "Check timed out" report when the limit passes
// first).
boost::asio::awaitable<StartkitItemReport> check_item_within(
    std::chrono::milliseconds limit, const CheckContext& ctx,
    const qb::startkit::StartkitItem& item, const json::Json& settings,
    const qb::startkit::StartkitChoices& choices);

}  // namespace qb::desktop::startkit
