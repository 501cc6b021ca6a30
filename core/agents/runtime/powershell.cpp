/*
 * Builds the argument vector that hands a command text to PowerShell, leaving the executable field
 * unset.
 */
#include "core/agents/runtime/powershell.h"

namespace qb::agents::runtime {

AgentCommand powershell_command(std::string_view command) {
  return {"powershell.exe",
          {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(command)},
          std::nullopt};
}

}  // namespace qb::agents::runtime
