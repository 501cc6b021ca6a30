#pragma once

// The Windows form of starting an agent through PowerShell: a command text becomes a Windows
// PowerShell invocation that runs it as one statement. Kept as a pure builder; on Linux the agent
// runtime starts its argument vectors directly, never through a shell line.

#include <string_view>

#include "core/agents/runtime/command.h"

namespace qb::agents::runtime {

// Program "powershell.exe" with the arguments "-NoProfile", "-ExecutionPolicy", "Bypass",
// "-Command" and `command`, which is passed unchanged as one argument.
AgentCommand powershell_command(std::string_view command);

}  // namespace qb::agents::runtime
