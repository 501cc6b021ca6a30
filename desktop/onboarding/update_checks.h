#pragma once

// Whether the agent CLIs and channel plugins chosen during onboarding have newer versions: the
// latest published version of an agent's install (npm registry document, or brew for Homebrew
// installs), the version of a catalog plugin at its pinned revision (its package.json, then its
// plugin.json, from the code host's raw files), and the per-item checks that turn them into item
// reports. Every network request and child run is bounded.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/detection/detection_file.h"
#include "core/json/json.h"
#include "core/resources/plugins.h"
#include "core/startkit/payloads.h"

namespace qb::desktop::onboarding {

// Where the checks look and how long they wait; tests point the addresses at local servers.
struct UpdateEndpoints {
  std::string public_npm_registry;  // the public npm registry
  std::string mirror_npm_registry;  // the registry of the "cn" source
  std::string raw_files;            // the code host's raw files, without a trailing "/"
  std::chrono::milliseconds npm_request{30000};
  std::chrono::milliseconds metadata_request{8000};
  std::chrono::milliseconds agent_check{30000};
  std::chrono::milliseconds brew_run{30000};
};
const UpdateEndpoints& default_update_endpoints();

// The version number inside a version text ("codex-cli 0.40.0" gives "0.40.0", "v1.2.3" gives
// "1.2.3"); none when no token has the x.y.z form.
std::optional<std::string> extract_version(std::string_view text);

// Of an npm package spec ("@scope/name@1.2.3", "name"): the pinned version (empty when none),
// the package name, and the name as a registry path segment ("%40scope%2Fname").
std::string pinned_package_version(std::string_view spec);
std::string package_name(std::string_view spec);
std::string encoded_package_name(std::string_view name);

// The latest version of a brew info --json=v2 document for a cask or a formula; none when the
// document lacks it. Fails with "parse brew info: <error>" when it is not JSON.
std::expected<std::optional<std::string>, std::string> brew_info_version(std::string_view output,
                                                                         bool cask);

// The latest published version of the install `source` of `agent_id`; `choices_source` "cn"
// selects the mirror registry. None when the install has no known package or formula.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
latest_package_version(std::string agent_id, std::string source, std::string choices_source,
                       UpdateEndpoints endpoints);

// The version of a catalog plugin at its pinned revision; none when neither file tells one.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> fetch_plugin_version(
    resources::PluginDef def, UpdateEndpoints endpoints);

// A report with these names and nothing else: status pending, no message, no actions.
startkit::StartkitItemReport empty_report(std::string id, std::string label, std::string group,
                                          std::string category);

// The executable an agent check reports on: none when the agent is unknown or has none.
using CandidateLookup =
    std::function<boost::asio::awaitable<std::optional<agents::detection::AgentCandidate>>(
        std::string agent_id, std::string mode)>;
CandidateLookup default_candidate_lookup();

// One agent's update report; none for an unknown agent or one without an executable.
boost::asio::awaitable<std::optional<startkit::StartkitItemReport>> check_agent_update(
    std::string agent_id, json::Json choices, UpdateEndpoints endpoints, CandidateLookup lookup);

// One catalog plugin's update report; none for an id outside the catalog.
boost::asio::awaitable<std::optional<startkit::StartkitItemReport>> check_plugin_update(
    std::string plugin_id, UpdateEndpoints endpoints);

// check_agent_updates {agentIds, choices} and check_plugin_updates {pluginIds}: one task per id,
// the reports in the order the checks finished.
boost::asio::awaitable<std::expected<json::Json, std::string>> check_agent_updates(
    json::Json request, UpdateEndpoints endpoints = default_update_endpoints(),
    CandidateLookup lookup = default_candidate_lookup());
boost::asio::awaitable<std::expected<json::Json, std::string>> check_plugin_updates(
    json::Json request, UpdateEndpoints endpoints = default_update_endpoints());

}  // namespace qb::desktop::onboarding
