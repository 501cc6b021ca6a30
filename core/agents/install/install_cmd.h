#pragma once

// Installing an agent's program with the agent's own install command, the command line its
// catalog entry names for agents that are not npm packages.
//
// A command line of plain words (see resources::plain_words) runs as an argument vector, without
// a shell, with the child environment, standard input closed and both output streams collected,
// and is killed with its process tree when it runs longer than its time limit. Any other command
// line needs a shell; those are typically a downloaded script piped into a shell
// ("curl -fsSL https://... | bash"), and none of them is run here: the answer is what would run,
// for the user to confirm first.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agents/install/error.h"

namespace qb::agents::install {

// An install command still running after this long is killed with its tree.
inline constexpr std::chrono::minutes kInstallCmdLimit{15};

// The program the Windows build runs an install command with: PowerShell without profile and
// with the execution policy bypassed, the command line unchanged as the one argument after
// "-Command".
std::vector<std::string> powershell_command(std::string_view command_line);

// The process that would run a command line that needs a shell on Linux: "/bin/sh", "-c" and
// the command line unchanged.
std::vector<std::string> posix_shell_command(std::string_view command_line);

// An install command that was not run because it needs the user's confirmation.
struct ConfirmationNeeded {
  std::string command;                 // the install command line, unchanged
  std::vector<std::string> argv;       // the process that would run it (posix_shell_command)
  std::vector<std::string> downloads;  // the http(s) addresses it names, in order, each once
};

// The install command ran and exited with code 0.
struct Installed {};

using InstallCmdOutcome = std::variant<Installed, ConfirmationNeeded>;

// How an install command is to be run: its words as an argument vector, or not without the
// user's confirmation. Blank command lines are the caller's to refuse.
using InstallPlan = std::variant<std::vector<std::string>, ConfirmationNeeded>;
InstallPlan plan_install_cmd(std::string_view command_line);

// The http:// and https:// addresses in `text`, each up to the next blank, quote, or shell
// operator character, in order of first appearance and without repeats.
std::vector<std::string> named_downloads(std::string_view text);

// Runs the agent's install command once, to its end. Logs "[agent] running install for <id>:
// <command>" before it starts and "[agent] installed <id>" after an exit with code 0. Errors:
// "running install cmd for <id>" over a blank command, a failure to start or to wait, or the
// time limit; "install <id> failed: <trimmed standard error>" for another exit code (standard
// output is not part of it; invalid UTF-8 becomes U+FFFD). A command that needs a shell is not
// run: it logs "[agent] install for <id> needs confirmation: <command>" and answers
// ConfirmationNeeded.
boost::asio::awaitable<std::expected<InstallCmdOutcome, InstallError>> run_install_cmd(
    std::string install_cmd, std::string agent_id,
    std::chrono::steady_clock::duration limit = kInstallCmdLimit);

}  // namespace qb::agents::install
