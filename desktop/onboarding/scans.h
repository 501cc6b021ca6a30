#pragma once

// The onboarding pages' scans of what one tunnel provider needs on this computer and of the
// ticked agent CLIs, answered as startkit item reports.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/resources/agent_def.h"
#include "core/startkit/manifest.h"
#include "core/startkit/payloads.h"
#include "desktop/onboarding/update_checks.h"

namespace qb::desktop::onboarding {

// What the scans run, replaceable in tests.
struct ScanServices {
  // Checks the manifest items with these ids (ids the manifest lacks are skipped), each under
  // the limit; the error ends the scan.
  std::function<
      boost::asio::awaitable<std::expected<std::vector<startkit::StartkitItemReport>, std::string>>(
          std::chrono::milliseconds limit, json::Json settings, startkit::StartkitChoices choices,
          std::vector<std::string> item_ids)>
      scan_items;
  // The built-in manifest.
  std::function<std::expected<startkit::Manifest, std::string>()> load_manifest;
  // The check of one agent CLI item.
  std::function<boost::asio::awaitable<startkit::StartkitItemReport>(
      startkit::StartkitItem item, std::string agent_id, startkit::StartkitChoices choices)>
      check_agent_item;
  // The executable the availability check selects for an agent in a mode.
  CandidateLookup lookup;
  // Whether the saved settings select the managed toolchain.
  std::function<bool()> managed_toolchain;
};

// The guided installation's checks, the agent availability check and the cached settings.
ScanServices default_scan_services();

// scan_tunnel_status: the fixed reports of ngrok (blocked, with the reason: this build cannot open
// its tunnels) and of the system localtunnel, else the scan of the provider's item under 8
// seconds; [] for "none" or an item the manifest lacks.
boost::asio::awaitable<std::expected<json::Json, std::string>> scan_tunnel_status(
    json::Json settings, json::Json choices, ScanServices services = default_scan_services());

// scan_agent_install_status: per agent of choices.agents, in that order, the check of its
// manifest item (run side by side), else a report from the availability check for agents of the
// catalog; agents in neither are left out.
boost::asio::awaitable<std::expected<json::Json, std::string>> scan_agent_install_status(
    json::Json settings, json::Json choices, ScanServices services = default_scan_services());

// The program that an agent without an executable asks the user to install: the first word of
// its terminal command without surrounding quotes, else its ACP program.
std::string agent_install_program(const resources::AgentDef& def);

}  // namespace qb::desktop::onboarding
