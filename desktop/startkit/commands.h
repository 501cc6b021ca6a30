#pragma once

// The bodies of the window's startkit commands: the manifest and the plan, the scan of the
// planned items, and the install run with its "startkit-progress" and "startkit-complete"
// events. Events go out through the caller's emitter; the one run registry of the program keeps
// which install run is current.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/errors/chain.h"
#include "core/json/json.h"
#include "core/startkit/manifest.h"
#include "core/startkit/payloads.h"
#include "core/startkit/runs.h"
#include "desktop/commands/command.h"
#include "desktop/startkit/checks.h"

namespace qb::desktop::startkit {

inline constexpr std::string_view kProgressEvent = "startkit-progress";
inline constexpr std::string_view kCompleteEvent = "startkit-complete";

// Sends one window event.
using Emit = std::function<void(const std::string& name, json::Json payload)>;

using Answer = std::expected<json::Json, std::string>;

// The program's run registry.
qb::startkit::RunRegistry& run_registry();

// The window's commands of this area: the ones below, on the program's run registry, their
// events sent as the host's named events.
std::vector<commands::Command> window_commands();

// startkit_manifest: the manifest view (sources, item summaries).
Answer manifest_command();
// startkit_plan: the plan of the choices for this platform.
Answer plan_command(const json::Json& choices);
// startkit_scan: every planned item checked in turn (8 s each), with a "running"/"Checking"
// event before and the report's event after each; answers {"plan", "reports"}.
boost::asio::awaitable<Answer> scan_command(json::Json settings, json::Json choices, Emit emit);
// start_startkit_install: applies the settings patch, makes a new run current (cancelling the
// one it replaces), starts it on `executor` and answers the patched settings.
boost::asio::awaitable<Answer> start_install_command(const json::Json& args, Emit emit,
                                                     qb::startkit::RunRegistry& runs,
                                                     boost::asio::any_io_executor executor);
// cancel_startkit_install: raises the current run's cancel flag; answers null.
Answer cancel_install_command(qb::startkit::RunRegistry& runs);

// What one install run works with.
struct RunContext {
  Emit emit;
  qb::startkit::StartkitChoices choices;
  json::Json settings;
  std::string run_id;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::unordered_set<std::string> skipped;
  InstallOptions install;
  // The manifest, paths and platform of the run; the built-in manifest when unset.
  std::optional<CheckContext> check_context;
};

// The install run: the planned items in order, each handed to its step, every outcome sent as
// "startkit-progress". The result is the final status; the error ends the run as a whole
// (manifest, plan, an id the manifest lacks).
boost::asio::awaitable<std::expected<qb::startkit::StartkitRunState, errors::ChainError>>
run_install(const RunContext& ctx);

// The run task: run_install, then (while the run is still current) its failure event and
// "startkit-complete".
boost::asio::awaitable<void> run_task(RunContext ctx, qb::startkit::RunRegistry& runs);

}  // namespace qb::desktop::startkit
