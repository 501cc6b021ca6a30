/*
 * Runs agent programs as child processes and turns their output into clean lines. A program and
 * its arguments go through one shared runner, which supplies the environment and applies the time
 * limit, and the captured bytes are then split into trimmed, non-empty lines. The version probe
 * adds the choice of how to start a given file and takes the first line it finds. Failures come
 * back as empty results, not as errors.
 */
#include "core/agents/detection/probe.h"

#include "core/process/env/child_run.h"
#include "core/process/env/env.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"

namespace qb::agents::detection {

namespace {

// The extension of a file name: after its last ".", none when there is no "." or the only one
// is the first character.
std::optional<std::string> extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// A child that cannot be run and one that runs out of time look the same to callers; whatever the
// latter had printed is dropped.
boost::asio::awaitable<std::optional<process::env::ChildOutput>> run(
    ChildCommand command, std::chrono::milliseconds timeout) {
  process::env::ChildSpec spec;
  spec.program = std::move(command.program);
  spec.args = std::move(command.args);
  // Reads the settings on first use and looks for the toolchain folders.
  auto environment = rt::spawn_blocking([] { return process::env::child_path(); });
  // Built on a blocking thread because it may touch the disk, and awaited before the start because
  // the spec must carry it.
  spec.env = co_await std::move(environment);
  auto out = co_await process::env::run_child(std::move(spec), timeout);
  if (!out || out->timed_out) co_return std::nullopt;
  co_return std::move(*out);
}

}  // namespace

// On Windows, scripts need an interpreter in front of them: codex.CMD becomes cmd.exe /C <path>
// <argument>. The extension is compared in lower case, and one that is not UTF-8 matches no script
// type, so the file is started directly. Other platforms never look at the extension.
ChildCommand version_command(const std::filesystem::path& executable, std::string_view version_arg,
                             Platform platform) {
  const std::string path = executable.string();
  if (platform == Platform::Windows) {
    auto ext = extension_of(executable.filename().string());
    std::string lower = ext && text::is_valid_utf8(*ext) ? text::ascii_lower(*ext) : std::string();
    if (ext && (lower == "cmd" || lower == "bat")) {
      return {"cmd.exe", {"/C", path, std::string(version_arg)}};
    }
    if (ext && lower == "ps1") {
      return {
          "powershell.exe",
          {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", path, std::string(version_arg)}};
    }
  }
  return {path, {std::string(version_arg)}};
}

std::vector<std::string> output_lines(std::string_view bytes) {
  const std::string decoded = text::to_utf8_lossy(bytes);
  std::vector<std::string> lines;
  std::string_view rest = decoded;
  // The text "\r\n  1.0 \r\nx" gives "1.0" and "x": the first line is empty once trimmed and is
  // skipped, and the last needs no line break. The views point into `decoded`, so each kept line
  // is copied into its own string.
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode_whitespace(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

boost::asio::awaitable<std::vector<std::string>> run_command_lines(
    ChildCommand command, std::chrono::milliseconds timeout) {
  auto out = co_await run(std::move(command), timeout);
  // Callers cannot tell a failed run from a silent one; both give an empty list.
  if (!out) co_return std::vector<std::string>{};
  // Only standard output counts here, unlike in the version probe.
  co_return output_lines(out->out);
}

boost::asio::awaitable<std::vector<std::string>> command_output_lines(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  ChildCommand command{std::move(program), std::move(args)};
  auto lines = co_await run_command_lines(std::move(command), timeout);
  co_return lines;
}

boost::asio::awaitable<std::optional<std::string>> probe_version(
    std::filesystem::path executable, std::string version_arg, std::chrono::milliseconds timeout) {
  ChildCommand command = version_command(executable, version_arg);
  auto out = co_await run(std::move(command), timeout);
  if (!out) co_return std::nullopt;
  // Standard output is searched completely before standard error. With only blank lines on the
  // first and "v1.2" on the second, the answer is "v1.2".
  for (const std::string* stream : {&out->out, &out->err}) {
    auto lines = output_lines(*stream);
    if (!lines.empty()) co_return std::move(lines.front());
  }
  co_return std::nullopt;
}

}  // namespace qb::agents::detection
