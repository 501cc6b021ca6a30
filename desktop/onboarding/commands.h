#pragma once

// The window's commands of the onboarding: the settings document and its patch, the channel
// plugins and their sign-in sessions, plugin installs and update checks, the managed plugin
// list, the search test, the scans of a tunnel provider's needs and of the ticked agent CLIs,
// and the removal of the program's global integrations. A saved patch is announced as
// "launch-config-changed". The onboarding's end (finish_onboarding) releases the daemon and is
// the shell's own command.

#include <vector>

#include "desktop/commands/command.h"

namespace qb::desktop::onboarding {

std::vector<commands::Command> window_commands();

}  // namespace qb::desktop::onboarding
