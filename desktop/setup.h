#pragma once

// The start of the desktop program. Its order: the single-instance lock (a second start asks the
// running program to show its window and ends with status 0, touching nothing), logging, the
// configuration migration (its failure ends the program with status 0 before anything is
// written), the listener bound once, the run's DaemonContext and auth.json, the onboarding
// decision, the application with its window endpoints, the set-up step, and the event loop; the
// daemon starts once onboarding is done and is stopped before the program ends.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "desktop/ui_assets.h"
#include "server/daemon/daemon.h"

namespace qb::desktop {

class App;

// True while onboarding is still to be done: settings.json lacks the boolean `onboarded` true
// (unreadable, broken, not an object, or any other value).
bool onboarding_needed();

struct SetupInputs {
  std::filesystem::path resource_dir;
  std::shared_ptr<const server::daemon::DaemonContext> context;
  bool onboarding_needed = false;
  server::daemon::StartOptions start_options;
};

// The set-up step: registers the DaemonController, makes the tray icon with its menu and its
// rebuilds, starts the tunnel watcher, shows the window (on the onboarding page when onboarding is
// needed) and starts the daemon task. Fails only when the tray cannot be made.
std::expected<void, std::string> setup(App& app, SetupInputs inputs);

// Whether the daemon waits for onboarding: it is needed and the program carries the web UI
// that holds the wizard (`ui_assets` has its index page); without that UI nothing could finish
// it, so the daemon starts at once (logged).
bool wait_for_onboarding(ui::UiAssetTable ui_assets);

struct ProgramOptions {
  std::uint16_t port = 12358;
  bool headless = true;
  // The web UI built into the program (empty in a build without it), served under /qb/.
  ui::UiAssetTable ui_assets;
  // The origin of the release address that the UI's pages may ask (empty when none is set).
  std::string_view ui_release_origin;
};

// The whole run; answers the process's exit status.
int run_program(const ProgramOptions& options);

}  // namespace qb::desktop
