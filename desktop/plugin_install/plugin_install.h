#pragma once

// Installing a plugin of the plugin catalog at the revision the catalog pins: git checks the
// revision out into a staging sibling of the plugin's folder, npm installs (npm ci when the
// checkout has a lock file) and builds it, plugin.json and the built entry file are checked
// against the catalog, and only then is the staging folder swapped in with a backup. Every
// command is logged and bounded; the log never shows registry credentials.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/install/install_cli.h"
#include "core/agents/install/npm_run.h"
#include "core/errors/chain.h"
#include "core/json/json.h"
#include "core/plugins/manifest.h"
#include "core/process/env/env.h"
#include "core/resources/plugins.h"

namespace qb::desktop::plugin_install {

using InstallError = errors::ChainError;

// Whether `name` is 1 to 128 characters of "-", "0"-"9", "a"-"z" that start and end with a
// letter or digit (plugin ids and install folder names).
bool valid_plugin_name(std::string_view name);

// The install folder name of an entry: its slug, else its id.
std::string install_dir_name(const resources::PluginDef& entry);

// The catalog entry of an installable plugin. Errors: "invalid plugin id '<id>'", "unknown
// managed plugin '<id>'", "plugin catalog contains an invalid install directory", "... an
// unsupported kind", "... an invalid source or revision".
std::expected<resources::PluginDef, std::string> catalog_entry(std::string_view plugin_id);

// The same checks of an entry already in hand (all but the lookup).
std::expected<resources::PluginDef, std::string> checked_catalog_entry(
    const resources::PluginDef& entry);

// The entry's install steps; the default git_clone, npm_install, npm_build when it lists none.
std::vector<std::string> install_steps(const resources::PluginDef& entry);

// dir/plugin.json, which must carry the entry's id and kind.
std::expected<plugins::PluginManifest, InstallError> read_catalog_manifest(
    const std::filesystem::path& dir, const resources::PluginDef& entry);

// The built entry file of a channel or search plugin must exist in `dir`.
std::expected<void, InstallError> verify_plugin_entry(const plugins::PluginManifest& manifest,
                                                      const std::filesystem::path& dir);

// "unknown_plugin", "ready", "not_installed", "installed_not_built" or
// "installed_not_discoverable".
std::string inspect_installed_plugin(std::string_view plugin_id);

// The same for an entry in hand ("unknown_plugin" when it fails checked_catalog_entry).
std::string inspect_installed_entry(const resources::PluginDef& entry);

// The npm arguments for the checkout in `dir`: "ci" when it has a package-lock.json, else
// "install"; a checkout that depends on @tencent-connect/openclaw-qqbot also gets
// "--legacy-peer-deps" and "--ignore-scripts".
std::vector<std::string> npm_install_args(const std::filesystem::path& dir);

// One output section of the log: "<title>:\n<text>", the text trimmed and cut to its last 4000
// bytes (with "..." in front); none for empty output.
std::optional<std::string> format_output_section(std::string_view title, std::string_view bytes);

// What an install reports to and hears from its caller, and where its commands run.
struct InstallHooks {
  agents::install::ProgressFn progress = [](std::string_view) {};
  agents::install::CancelFlag cancel = nullptr;
  // The children's environment; none: the program's child environment.
  std::optional<process::env::EnvMap> env;
  // The longest one git or npm command may run.
  std::chrono::steady_clock::duration command_limit = std::chrono::minutes(10);
  // Where a managed Node.js comes from when the portable toolchain needs one for npm.
  agents::install::NodeSetup node{};
};

// Runs one install command: reports `message` as progress and appends it to the log, runs the
// command to its end, appends its output sections. Errors carry `label` outermost; a non-zero exit
// is "<label> failed: <standard error>".
boost::asio::awaitable<std::expected<void, InstallError>> run_logged_command(
    std::string message, std::string label, process::env::ChildSpec command,
    std::vector<std::string>& logs, const InstallHooks& hooks);

// The install proper, from the checkout to the swap into `target`.
boost::asio::awaitable<std::expected<void, InstallError>> install_catalog_plugin(
    resources::PluginDef entry, std::filesystem::path staging, std::filesystem::path target,
    std::vector<std::string>& logs, InstallHooks hooks);

// The success answer of an install.
struct PluginInstallResult {
  std::string message;
  std::string plugin_id;
  std::vector<std::string> logs;
};
json::Json to_json(const PluginInstallResult& result);

// The whole install of a checked entry into the plugins folder; a failed install removes its
// staging folder and leaves the installed plugin as it was.
boost::asio::awaitable<std::expected<PluginInstallResult, InstallError>> install_plugin_entry(
    resources::PluginDef entry, InstallHooks hooks = {});

}  // namespace qb::desktop::plugin_install
