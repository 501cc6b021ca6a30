/*
 * Answers the onboarding pages' tunnel scan and agent scan, each as a JSON array of item reports.
 * Both parse the choices first, so malformed choices fail before any service is called. The tunnel
 * scan either returns a fixed report or hands a single item id to the item scanner. The agent scan
 * works in two passes: it spawns a check for each agent that has a manifest item and joins them
 * all, then builds the answer in agent order, filling the gaps from the availability lookup. The
 * checks are reached through ScanServices, while agent definitions come straight from the resource
 * catalog.
 */
#include "desktop/onboarding/scans.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "core/config/settings.h"
#include "core/resources/agents.h"
#include "core/rt/task.h"
#include "core/text/unicode.h"
#include "core/tunnels/backend.h"
#include "desktop/startkit/checks.h"

namespace qb::desktop::onboarding {

namespace asio = boost::asio;
namespace sk = qb::startkit;
using sk::StartkitItemReport;
using sk::StartkitItemStatus;

namespace {

// Applies to the tunnel scan only; the agent scan passes no limit to its checks.
constexpr std::chrono::milliseconds kTunnelCheckLimit{8000};

json::Json reports_json(const std::vector<StartkitItemReport>& reports) {
  json::Json out = json::Json::array();
  for (const auto& report : reports) out.push_back(json::to_json(report));
  return out;
}

// Sets only status and message on top of empty_report. A caller that knows a version or path fills
// them in afterwards, as the agent fallback does.
StartkitItemReport fixed_report(std::string id, std::string label, std::string group,
                                std::string category, StartkitItemStatus status,
                                std::optional<std::string> message) {
  StartkitItemReport report =
      empty_report(std::move(id), std::move(label), std::move(group), std::move(category));
  report.status = status;
  report.message = std::move(message);
  return report;
}

StartkitItemReport tunnel_report(std::string id, std::string label, std::string message) {
  return fixed_report(std::move(id), std::move(label), "remote", "tunnels", StartkitItemStatus::Ok,
                      std::move(message));
}

// Puts the command name in front of the reader's error, so both scans report unreadable choices in
// the same form.
std::expected<sk::StartkitChoices, std::string> read_choices(const json::Json& value,
                                                             std::string_view command) {
  auto read = sk::read_choices(value);
  if (!read)
    return std::unexpected(
        fmt::format("invalid args `choices` for command `{}`: {}", command, read.error()));
  return std::move(*read);
}

bool quote(char c) {
  return c == '"' || c == '\'';
}

}  // namespace

std::string agent_install_program(const resources::AgentDef& def) {
  // The views below point into this string, so the chosen word is copied before returning.
  const std::string& command = def.pty.command_for();
  std::string_view rest = text::trim_unicode_whitespace(command);
  // For a command of one word this is npos, and substr then takes the whole rest.
  const auto end = rest.find_first_of(" \t\r\n\v\f");
  std::string_view word = rest.substr(0, end);
  while (!word.empty() && quote(word.front())) word.remove_prefix(1);
  while (!word.empty() && quote(word.back())) word.remove_suffix(1);
  // Stripping can leave nothing: `"" arg` yields the word `""`, which becomes empty, so the ACP
  // program answers instead.
  if (!word.empty()) return std::string(word);
  return def.acp.program;
}

ScanServices default_scan_services() {
  ScanServices services;
  services.scan_items = [](std::chrono::milliseconds limit, json::Json settings,
                           sk::StartkitChoices choices, std::vector<std::string> ids) {
    return startkit::scan_items_concurrently(limit, std::move(settings), std::move(choices),
                                             std::move(ids));
  };
  services.load_manifest = [] { return sk::load_manifest(); };
  services.check_agent_item =
      [](sk::StartkitItem item, std::string agent_id,
         sk::StartkitChoices choices) -> asio::awaitable<StartkitItemReport> {
    co_return co_await startkit::check_agent_cli(item, std::move(agent_id), choices);
  };
  services.lookup = default_candidate_lookup();
  // Reads the settings on each call rather than when the services are built, so a later change of
  // mode is seen.
  services.managed_toolchain = [] { return config::load_settings()->toolchain_mode; };
  return services;
}

asio::awaitable<std::expected<json::Json, std::string>> scan_tunnel_status(json::Json settings,
                                                                           json::Json choices,
                                                                           ScanServices services) {
  auto read = read_choices(choices, "scan_tunnel_status");
  if (!read) co_return std::unexpected(std::move(read.error()));
  // A copy, because the choices are moved into the scan below while the name is still needed for
  // the item id.
  const std::string provider = read->tunnel;
  if (provider == "none") co_return json::Json::array();
  if (provider == "ngrok") {
    // The report says what keeps ngrok from opening a tunnel here, and what the user can do.
    co_return reports_json({fixed_report(
        "tunnels.ngrok.sdk", "Ngrok", "remote", "tunnels", StartkitItemStatus::Blocked,
        fmt::format("Ngrok is not available: {}. Choose another remote access provider, or skip "
                    "it for now.",
                    tunnels::kNgrokUnavailable))});
  }
  // The name is used as given, without a check against known providers: "NGROK" misses the
  // case-sensitive branch above and becomes "tunnels.NGROK.binary".
  std::string item_id = "tunnels." + provider + ".binary";
  if (provider == "localtunnel") {
    // Only the managed toolchain has a package to scan; otherwise the answer is a fixed Ok report
    // and nothing is run.
    if (!read->uses_managed_toolchain())
      co_return reports_json({tunnel_report("tunnels.localtunnel.system", "localtunnel",
                                            "System npx will be checked during setup")});
    item_id = "tunnels.localtunnel.package";
  }
  std::vector<std::string> ids{std::move(item_id)};
  // The services are a by-value parameter, so a lambda coroutine behind scan_items keeps its
  // captures alive until the await ends.
  auto scan =
      services.scan_items(kTunnelCheckLimit, std::move(settings), std::move(*read), std::move(ids));
  auto reports = co_await std::move(scan);
  if (!reports) co_return std::unexpected(std::move(reports.error()));
  co_return reports_json(*reports);
}

asio::awaitable<std::expected<json::Json, std::string>> scan_agent_install_status(
    json::Json settings, json::Json choices, ScanServices services) {
  (void)settings;  // sent by the window; the scan does not depend on it
  auto read = read_choices(choices, "scan_agent_install_status");
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto manifest = services.load_manifest();
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));

  // The manifest items' checks, side by side; collected in the order of the agents.
  auto executor = co_await asio::this_coro::executor;
  const auto shared_choices = std::make_shared<const sk::StartkitChoices>(*read);
  // One slot per agent, at the same index as in read->agents; an empty slot marks an agent without
  // a manifest item. The second pass relies on this alignment.
  std::vector<std::optional<rt::JoinHandle<StartkitItemReport>>> tasks;
  for (const auto& agent_id : read->agents) {
    const sk::StartkitItem* item = manifest->find_item("agents." + agent_id + ".cli");
    if (item == nullptr) {
      tasks.emplace_back();
      continue;
    }
    auto check = services.check_agent_item(*item, agent_id, *shared_choices);
    // Spawned here and joined only after the loop, so the checks overlap. An agent listed twice
    // gets two checks.
    tasks.emplace_back(rt::spawn(executor, std::move(check)));
  }
  std::vector<std::optional<StartkitItemReport>> checked(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!tasks[i]) continue;
    // Joining in list order doesn't serialize the checks; a slow first one only delays collecting
    // the others.
    auto joined = co_await tasks[i]->join();
    if (!joined) {
      // One failed join fails the whole scan. The tasks before this index are already joined, so
      // only the later ones are aborted.
      for (std::size_t rest = i + 1; rest < tasks.size(); ++rest)
        if (tasks[rest]) tasks[rest]->abort();
      co_return std::unexpected(joined.error().message());
    }
    checked[i] = std::move(*joined);
  }

  // Agents without an item: the availability check, one after the other.
  const std::string mode = services.managed_toolchain() ? "managed" : "system";
  std::vector<StartkitItemReport> reports;
  for (std::size_t i = 0; i < read->agents.size(); ++i) {
    const std::string& agent_id = read->agents[i];
    if (checked[i]) {
      reports.push_back(*checked[i]);
      continue;
    }
    const resources::AgentDef* def = resources::agent_def(agent_id);
    // An agent with neither item nor catalog entry adds nothing, so the answer can be shorter than
    // the list and its indexes needn't match the agents'.
    if (def == nullptr) continue;
    // The mode comes from the saved settings, not from the choices of this request.
    auto candidate = co_await services.lookup(agent_id, mode);
    const std::string id = "agents." + agent_id + ".cli";
    if (candidate) {
      auto report = fixed_report(id, def->display_name, "agents", "agents", StartkitItemStatus::Ok,
                                 agent_id + " selected from " + candidate->source_label);
      report.version = candidate->version;
      report.path = candidate->path;
      reports.push_back(std::move(report));
    } else {
      // No candidate is a normal result, not an error: the report is Blocked and names the program
      // to install.
      reports.push_back(fixed_report(
          id, def->display_name, "agents", "agents", StartkitItemStatus::Blocked,
          "Install " + agent_install_program(*def) + " on this computer, then scan again."));
    }
  }
  co_return reports_json(reports);
}

}  // namespace qb::desktop::onboarding
