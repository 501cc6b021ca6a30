/*
 * Sorts an agent's install command line into one of two ways. A line that splits into plain words
 * is run directly, without a shell, and ends as installed or as an error. Any other line is not
 * run here: it goes back to the caller as a successful outcome that asks for confirmation and
 * carries the shell command and the downloads named in the line.
 */
#include "core/agents/install/install_cmd.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/agents/install/npm_run.h"
#include "core/log/log.h"
#include "core/process/env/env.h"
#include "core/resources/launch_shell.h"
#include "core/text/unicode.h"

namespace qb::agents::install {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "common::agent::install";

// Where an address in a command line ends.
bool ends_address(char c) {
  return std::string_view(" \t\r\n'\"`|&;<>()").find(c) != std::string_view::npos;
}

}  // namespace

// The whole line stays one argument, so PowerShell and not this code splits it. The execution
// policy given here holds for that one process.
std::vector<std::string> powershell_command(std::string_view command_line) {
  return {"powershell.exe", "-NoProfile", "-ExecutionPolicy",
          "Bypass",         "-Command",   std::string(command_line)};
}

std::vector<std::string> posix_shell_command(std::string_view command_line) {
  return {"/bin/sh", "-c", std::string(command_line)};
}

std::vector<std::string> named_downloads(std::string_view text) {
  std::vector<std::string> found;
  std::size_t at = 0;
  for (;;) {
    const auto http = text.find("http://", at);
    const auto https = text.find("https://", at);
    const auto start = std::min(http, https);
    if (start == std::string_view::npos) break;
    // No character of the scheme ends an address, so `end` moves past `start` and the outer loop
    // advances. An address inside another one's query stays part of it.
    auto end = start;
    while (end < text.size() && !ends_address(text[end])) ++end;
    std::string address(text.substr(start, end - start));
    // Keeps the order of first appearance: a text naming A, B and A again gives A, B.
    if (std::find(found.begin(), found.end(), address) == found.end())
      found.push_back(std::move(address));
    at = end;
  }
  return found;
}

InstallPlan plan_install_cmd(std::string_view command_line) {
  if (auto words = resources::plain_words(command_line)) return std::move(*words);
  return ConfirmationNeeded{std::string(command_line), posix_shell_command(command_line),
                            named_downloads(command_line)};
}

asio::awaitable<std::expected<InstallCmdOutcome, InstallError>> run_install_cmd(
    std::string install_cmd, std::string agent_id, std::chrono::steady_clock::duration limit) {
  const auto context = [&agent_id] { return fmt::format("running install cmd for {}", agent_id); };
  // Refused before planning, so a blank line neither asks for confirmation nor reaches the code
  // below that takes a first word.
  if (text::trim_unicode_whitespace(install_cmd).empty())
    co_return std::unexpected(InstallError("the install command is empty").with_context(context()));

  auto plan = plan_install_cmd(install_cmd);
  if (auto* confirm = std::get_if<ConfirmationNeeded>(&plan)) {
    log::info(kTarget, "[agent] install for {} needs confirmation: {}", agent_id, install_cmd);
    co_return std::move(*confirm);
  }
  auto words = std::get<std::vector<std::string>>(std::move(plan));

  log::info(kTarget, "[agent] running install for {}: {}", agent_id, install_cmd);
  process::env::ChildSpec spec;
  spec.program = std::move(words.front());
  // The first word has become the program and is skipped here: "npm install -g x" runs "npm" with
  // "install", "-g" and "x".
  spec.args.assign(std::make_move_iterator(words.begin() + 1),
                   std::make_move_iterator(words.end()));
  spec.env = process::env::child_path();
  // The two nulls stand for progress and cancel flag: output is not passed on while the command
  // runs, and `limit` is what bounds it.
  auto running = run_streamed_command(std::move(spec), nullptr, nullptr, limit,
                                      RunLabel{"install", "install command"});
  auto run = co_await std::move(running);
  if (!run) co_return std::unexpected(std::move(run.error()).with_context(context()));
  if (run->exit_code != 0) {
    const std::string err = text::to_utf8_lossy(run->stderr_bytes);
    co_return std::unexpected(InstallError(
        fmt::format("install {} failed: {}", agent_id, text::trim_unicode_whitespace(err))));
  }
  log::info(kTarget, "[agent] installed {}", agent_id);
  co_return Installed{};
}

}  // namespace qb::agents::install
