/*
 * Installs a package with npm's global mode, asks npm where its global folder is, and adds that
 * folder to the user's PATH. The steps run strictly in this order and the first error ends the
 * chain, so a failed install leaves the PATH alone, while a later failure is returned although npm
 * has already installed the package. Both npm runs start in the data directory with the same
 * environment option, so the folder asked for belongs to the npm that installed.
 */
#include "core/agents/install/global_cli.h"

#include <fmt/format.h>

#include "core/agents/install/package_spec.h"
#include "core/config/paths.h"
#include "core/fs/private_dir.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/process/env/child_run.h"
#include "core/process/env/login_path.h"
#include "core/process/env/npm.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"

namespace qb::agents::install {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "common::agent::install";

// The first line of `out` that is not blank, trimmed.
std::optional<std::string> first_filled_line(const std::string& out) {
  // The views below point into this string, so it has to outlive the loop; the line found is
  // returned as a copy.
  const std::string decoded = text::to_utf8_lossy(out);
  for (std::string_view rest = decoded; !rest.empty();) {
    const auto eol = rest.find('\n');
    // Without a newline `eol` is npos and substr takes the whole rest. For "\n /opt/npm\r\nx" the
    // first round sees an empty line, the second trims the blank and the "\r" and gives
    // "/opt/npm".
    const auto line = text::trim_unicode_whitespace(rest.substr(0, eol));
    if (!line.empty()) return std::string(line);
    // Needed for the end of the loop: npos + 1 wraps to 0, which would remove nothing and repeat
    // the same line forever.
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return std::nullopt;
}

// npm's arguments, built outside the coroutines (g++ 12 cannot take a braced list of texts there).
std::vector<std::string> prefix_args() {
  return {"prefix", "-g"};
}
std::vector<std::string> global_install_args(const std::string& spec) {
  return npm_args_with_registry({"install", "-g", spec});
}

}  // namespace

asio::awaitable<std::expected<fs::path, InstallError>> npm_global_prefix(
    fs::path cwd, std::optional<process::env::EnvMap> env, std::chrono::milliseconds limit) {
  process::env::EnvMap npm_env = env ? std::move(*env) : process::env::child_path();
  auto resolve =
      process::env::resolve_npm_cli_in(std::move(npm_env), prefix_args(), std::move(cwd));
  auto spec = co_await std::move(resolve);
  if (!spec) co_return std::unexpected(InstallError(spec.error().message(), spec.error().code));

  constexpr std::string_view context = "running npm prefix -g";
  auto running = process::env::run_child(std::move(*spec), limit);
  auto out = co_await std::move(running);
  if (!out)
    co_return std::unexpected(platform::io_error(out.error()).with_context(std::string(context)));
  // Tested before the exit code, which says nothing about npm's own result once the limit has
  // stopped it. The cast drops fractions, so a limit of 1500 ms is shown as "1 s".
  if (out->timed_out)
    co_return std::unexpected(
        InstallError(fmt::format("npm prefix -g did not finish within {} s",
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                     std::make_error_code(std::errc::timed_out))
            .with_context(std::string(context)));
  if (out->exit_code != 0)
    co_return std::unexpected(InstallError(fmt::format(
        "npm prefix -g failed: {}", text::trim_unicode_whitespace(text::to_utf8_lossy(out->err)))));
  auto line = first_filled_line(out->out);
  if (!line) co_return std::unexpected(InstallError("npm prefix -g returned no output"));
  co_return fs::path(std::move(*line));
}

asio::awaitable<std::expected<NpmInstallOutput, InstallError>> install_global_cli(
    std::string spec, ProgressFn progress, CancelFlag cancel, GlobalCliOptions options) {
  const fs::path data = config::data_dir();
  if (auto made = qb::fs::create_private_dirs(data); !made)
    co_return std::unexpected(
        platform::io_error(made.error())
            .with_context(fmt::format("creating {}", text::path_display(data))));

  const std::string latest = latest_package_spec(spec);
  auto args = global_install_args(latest);

  log::info(kTarget, "[agent] installing global npm CLI: {}", latest);
  // `progress` and `options.env` are passed without a move because both are needed again after npm
  // has run.
  auto install = run_npm_install(std::move(args), data, progress, cancel, options.env);
  auto run = co_await std::move(install);
  auto out = npm_install_outcome(std::move(run), fmt::format("npm install -g {}", latest));
  if (!out) co_return std::unexpected(std::move(out.error()));

  // The cancel flag goes to the install run alone; this query is bounded by its default time limit
  // instead.
  auto query = npm_global_prefix(data, std::move(options.env));
  auto prefix = co_await std::move(query);
  if (!prefix) co_return std::unexpected(std::move(prefix.error()));

  auto add = std::move(options.add_to_user_path);
  if (!add) add = [](const fs::path& folder) { return process::env::add_to_user_path(folder); };
  // The closure owns the function and its own copy of the folder, since it runs on a pool thread;
  // `prefix` is still read afterwards for the messages.
  auto add_prefix = [add = std::move(add), folder = *prefix] { return add(folder); };
  auto adding = rt::spawn_blocking(std::move(add_prefix));
  auto added = co_await std::move(adding);
  const std::string shown = text::path_display(*prefix);
  if (!added)
    co_return std::unexpected(
        InstallError(added.error()).with_context(fmt::format("adding {} to user PATH", shown)));
  if (progress) progress(fmt::format("Added {} to user PATH", shown));

  log::info(kTarget, "[agent] installed global npm CLI {}", latest);
  co_return std::move(*out);
}

}  // namespace qb::agents::install
