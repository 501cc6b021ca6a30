/*
 * Builds the command that hands a URL to the desktop, runs it through run_child and folds the
 * outcome into success or one OpenFailure. open_url takes the Linux form; the Windows builders
 * only produce values and text.
 */
#include "core/process/env/browser.h"

#include <fmt/format.h>

#include "core/process/env/child_run.h"
#include "core/process/env/env.h"

namespace qb::process::env::browser {

Command linux_command(std::string_view url) {
  return {"xdg-open", {std::string(url)}};
}

Command windows_command(std::string_view url) {
  return {"cmd", {"/C", "start", "", std::string(url)}};
}

std::string windows_command_line(std::string_view url) {
  std::string out = "cmd /C start \"\" ";
  for (const char c : url) {
    // The caret goes in front of the special character, so "a&b" becomes "a^&b" and a caret in the
    // URL is doubled.
    if (std::string_view("&|<>^()%!\"").find(c) != std::string_view::npos) out += '^';
    out += c;
  }
  return out;
}

std::string exit_status_text(std::uint32_t code) {
  if ((code & 0x8000'0000u) != 0) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

boost::asio::awaitable<std::expected<void, OpenFailure>> run_open_command(
    Command command, std::chrono::milliseconds timeout) {
  ChildSpec spec{.program = std::move(command.program),
                 .args = std::move(command.args),
                 .env = child_path(),
                 .cwd = std::nullopt};
  auto ran = co_await run_child(std::move(spec), timeout);
  if (!ran)
    co_return std::unexpected(
        OpenFailure{.kind = OpenFailure::Kind::Start, .start_error = ran.error()});
  // Tested before the exit code, because a child that exited with 0 while a descendant held its
  // output open is reported as timed out and may still carry that 0.
  if (ran->timed_out) co_return std::unexpected(OpenFailure{.kind = OpenFailure::Kind::TimedOut});
  if (ran->exit_code == 0) co_return std::expected<void, OpenFailure>{};
  std::optional<std::uint32_t> code;
  // Stays empty when the child ended by a signal.
  if (ran->exit_code) code = static_cast<std::uint32_t>(*ran->exit_code);
  co_return std::unexpected(OpenFailure{.kind = OpenFailure::Kind::Exit, .exit_code = code});
}

boost::asio::awaitable<std::expected<void, OpenFailure>> open_url(std::string url) {
  co_return co_await run_open_command(linux_command(url), std::chrono::seconds(30));
}

}  // namespace qb::process::env::browser
