/*
 * Turns a startkit item and the user's choices into one child process and its parsed output.
 * run_script finds the script's text, copies the shared child environment, lets apply_script_env
 * add the item's variables, and runs the text under "sh" with the manifest's time limit. When a
 * cancel flag is given, the child races a polling loop on it. Every way the run itself can fail is
 * wrapped by one helper, so callers see the same outer message with a differing cause.
 * script_command_line stands apart: it only composes the arguments for a platform and starts
 * nothing.
 */
#include "desktop/startkit/script.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <limits>

#include "core/fs/read.h"
#include "core/plugins/registry.h"
#include "core/process/env/child_run.h"
#include "core/resources/embedded.h"
#include "core/text/unicode.h"

namespace qb::desktop::startkit {

namespace asio = boost::asio;

namespace {

// The longest pause between two looks at the cancel flag, so a raised flag is noticed about 200 ms
// later at worst.
constexpr auto kCancelPoll = std::chrono::milliseconds(200);

// The script's text: the file under the resource folder, else the compiled-in copy.
std::optional<std::string> script_text(const ScriptPaths& paths, const std::string& relative) {
  if (auto text = fs::read_file(paths.root / relative)) return std::move(*text);
  if (auto embedded = resources::embedded_file("startkit/" + relative))
    return std::string(*embedded);
  return std::nullopt;
}

// Seconds to milliseconds, capped first so that the multiplication cannot overflow the signed
// 64-bit count: 120 gives 120000 ms, while anything above 9223372036854775 s is treated as that
// value.
std::chrono::milliseconds limit_of(const Manifest& manifest) {
  constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max() / 1000;
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min(manifest.runner.default_timeout_secs, most) * 1000));
}

// Finishes only once the flag is raised, which makes it usable as the losing side of a race. The
// flag is tested before the first wait, so one already raised returns without delay. The flag must
// outlive the coroutine.
asio::awaitable<void> until_cancelled(const std::atomic<bool>* flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!flag->load()) {
    timer.expires_after(kCancelPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

errors::ChainError running(std::string cause) {
  return errors::ChainError(std::move(cause)).with_context("running startkit script");
}

}  // namespace

std::vector<std::string> script_command_line(std::string_view platform,
                                             const std::filesystem::path& script,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> line;
  if (platform == qb::startkit::kWindows) {
    // "-File" has to be the last switch, because PowerShell hands everything after the path to the
    // script.
    line = {"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()};
  } else {
    line = {"sh", script.string()};
  }
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

std::expected<void, std::string> apply_script_env(process::env::EnvMap& env,
                                                  const Manifest& manifest,
                                                  const ScriptPaths& paths,
                                                  const StartkitItem& item,
                                                  const StartkitChoices& choices) {
  // The error code overloads keep a folder that cannot be created from throwing; the code itself
  // is not looked at.
  std::error_code ec;
  std::filesystem::create_directories(paths.cache, ec);
  auto source = qb::startkit::chosen_source(manifest, choices);
  // Returns before the first variable is written, so a failed call leaves `env` as it was.
  if (!source) return std::unexpected(source.error());
  // A managed item counts as managed only if it names a plugin and the choices use the managed
  // toolchain. When either is lacking, a managed item is not installable at all: both variables
  // become "false". An unmanaged item with an install step gives "false" for managed and "true"
  // for installable.
  const bool item_managed =
      item.managed && item.plugin_dependency && choices.uses_managed_toolchain();
  const bool can_install = item.install && (!item.managed || item_managed);
  env["STARTKIT_HOME"] = paths.home.string();
  env["STARTKIT_ROOT"] = paths.root.string();
  env["STARTKIT_CACHE_DIR"] = paths.cache.string();
  env["STARTKIT_SOURCE"] = choices.source;
  env["STARTKIT_ITEM_MANAGED"] = item_managed ? "true" : "false";
  env["STARTKIT_NPM_REGISTRY"] = source->npm_registry;
  env["STARTKIT_NODE_INDEX_URL"] = source->node_index;
  env["STARTKIT_NODE_DIST_BASE"] = source->node_dist;
  env["STARTKIT_CAN_INSTALL"] = can_install ? "true" : "false";
  env["STARTKIT_ITEM_ID"] = item.id;
  const std::pair<const char*, const std::optional<std::string>*> optional_vars[] = {
      {"STARTKIT_MIN_VERSION", &item.min_version},
      {"STARTKIT_PROGRAM", &item.program},
      {"STARTKIT_VERSION_ARG", &item.version_arg},
      {"STARTKIT_NPM_PACKAGE", &item.npm_package},
  };
  // An unset field writes nothing, so a script can tell a missing value from an empty one.
  for (const auto& [name, value] : optional_vars) {
    if (*value) env[name] = **value;
  }
  if (item.plugin_dependency) {
    const auto dir = plugins::plugin_dir(*item.plugin_dependency);
    std::filesystem::create_directories(dir / "bin", ec);
    env["STARTKIT_PLUGIN_DIR"] = dir.string();
    env["STARTKIT_PLUGIN_BIN_DIR"] = (dir / "bin").string();
  }
  return {};
}

// The references must stay valid until the coroutine finishes; only `run` is held by value.
// Lookups come before the start, so a missing script or unknown source is reported without a child
// having run.
asio::awaitable<std::expected<ScriptOutput, errors::ChainError>> run_script(
    ScriptRun run, const Manifest& manifest, const ScriptPaths& paths, const StartkitItem& item,
    const StartkitChoices& choices) {
  using namespace asio::experimental::awaitable_operators;
  const std::filesystem::path full = paths.root / run.script;
  auto text = script_text(paths, run.script);
  if (!text) co_return std::unexpected(errors::ChainError("script not found: " + full.string()));
  // A copy: the variables added for this item stay out of the shared environment.
  process::env::EnvMap env = process::env::shared_env_cache();
  if (auto added = apply_script_env(env, manifest, paths, item, choices); !added)
    co_return std::unexpected(errors::ChainError(added.error()));
  if (run.platform == qb::startkit::kWindows)
    co_return std::unexpected(running("no script host for " + run.platform));

  // "sh -c <text> <path> <args...>": the script sees its own path as $0.
  process::env::ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(*text), full.string()};
  spec.args.insert(spec.args.end(), run.args.begin(), run.args.end());
  spec.env = std::move(env);

  std::expected<process::env::ChildOutput, std::error_code> outcome;
  if (run.cancel != nullptr) {
    // Whichever side ends first cancels the other. Index 0 is the child's outcome and index 1 the
    // raised flag, so swapping the operands would swap their meaning.
    auto raced = co_await (process::env::run_child(std::move(spec), limit_of(manifest)) ||
                           until_cancelled(run.cancel));
    if (raced.index() == 1) co_return std::unexpected(running("cancelled"));
    outcome = std::move(std::get<0>(raced));
  } else {
    outcome = co_await process::env::run_child(std::move(spec), limit_of(manifest));
  }
  if (!outcome) {
    co_return std::unexpected(running("spawning startkit script: " + outcome.error().message()));
  }
  if (outcome->timed_out) co_return std::unexpected(running("startkit script timed out"));
  // From here only the two output streams decide the result. They are made valid UTF-8 first, so
  // stray bytes from a child cannot break the parsing.
  auto output = qb::startkit::parse_script_output(text::to_utf8_lossy(outcome->out),
                                                  text::to_utf8_lossy(outcome->err),
                                                  manifest.runner.log_redact_keys);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return std::move(*output);
}

}  // namespace qb::desktop::startkit
