#pragma once

// The launcher program's entry: the command line, the order of the start-up steps, the launch
// and dry-run drivers, the project integrations a launch installs first, the error report and
// the exit codes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/project_files.h"
#include "core/errors/chain.h"
#include "launcher/launch_profile.h"
#include "launcher/plan.h"

namespace qb::launcher {

// Builds the plan, installs the project integrations, opens the terminal.
std::expected<LaunchResult, errors::ChainError> run_launch(LaunchProfile profile);

// Builds the plan only: writes no script, starts nothing, installs nothing.
std::expected<LaunchResult, errors::ChainError> run_dry_run(LaunchProfile profile);

// The agent's skills and MCP entry in the workspace ("codex-desktop" and "claude-desktop" use
// those of "codex" and "claude"), held by the lease it returns (project_files). Errors: "sync
// project skills for <agent>", "install project MCP for <agent>", each with its cause.
std::expected<agents::project_files::Lease, errors::ChainError> prepare_project_integrations(
    std::string_view agent, const std::filesystem::path& workspace);

// The error report: "qb-launch: <message>\n", then for causes an empty line, "Caused by:" and
// one line per cause indented by four spaces (numbered from 0 when there are two or more).
std::string error_report(const errors::ChainError& error);

// The program: returns its exit code.
int main(int argc, char** argv);

}  // namespace qb::launcher
