#pragma once

// An agent's launch command with its program replaced by the selected executable, so that a
// terminal starts the installation the user preferred or the runtime mode selects rather than
// whatever its PATH finds first. The executable's path goes in quoted for a POSIX shell.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/detection/detection_file.h"

namespace qb::agents::detection {

// "managed" when the settings' toolchain mode is managed, else "system".
std::string settings_runtime_mode();

// "<display name> is not installed in the Quillbay managed toolchain. Install it with Startkit,
// or switch Settings > General > Agent Toolchain to System to use a local installation." (the
// agent id when no definition has that id).
std::string not_installed_error(std::string_view agent_id);

// `text` unchanged when it is non-empty and made only of ASCII letters, digits and + , - . / = _;
// else in single quotes, each ' written as '\'' and each ! as '\!'.
std::string shell_quote(std::string_view text);

// The command unchanged for a direct-only agent. Otherwise the cached selection (no scan):
// with nothing selected, the not-installed error in managed mode and the command unchanged in
// system mode; with a candidate, its quoted path in place of the command's first word.
std::expected<std::string, std::string> resolve_launch_program(std::string_view agent_id,
                                                               std::string_view launch_command,
                                                               std::string_view mode);

// resolve_launch_program in the settings' runtime mode.
std::expected<std::string, std::string> resolve_with_runtime_mode(std::string_view agent_id,
                                                                  std::string_view launch_command);

// The executable the cached selection gives in the settings' runtime mode.
std::optional<AgentCandidate> selected_executable(std::string_view agent_id);

}  // namespace qb::agents::detection
