/*
 * Finds out the state of each startkit item and installs agent CLIs and npm packages that are
 * missing. A check goes through the rules in a fixed order, from the portable toolchain over agent
 * CLIs and special kinds down to the item's detect script, and the first rule that applies gives
 * the report. The installers run the same check before and after their work, so success means that
 * the tool is found, not merely that npm ended well. A scan runs its checks side by side, each
 * under its own time limit, and returns the reports in the order of the requested ids.
 */
#include "desktop/startkit/checks.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "core/agents/detection/catalog.h"
#include "core/agents/install/global_cli.h"
#include "core/agents/install/install_cli.h"
#include "core/agents/install/installed_package.h"
#include "core/agents/install/package_spec.h"
#include "core/agents/runtime/command.h"
#include "core/config/paths.h"
#include "core/plugins/registry.h"
#include "core/process/env/npm.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/runtimes/status.h"
#include "core/startup/resource_dir.h"
#include "desktop/startkit/script.h"

namespace qb::desktop::startkit {

namespace asio = boost::asio;
namespace sk = qb::startkit;
using S = StartkitItemStatus;

namespace {

// The states that an installation can mend. Both installers hand a report with any other status
// back unchanged.
bool wants_install(S status) {
  return status == S::Missing || status == S::Outdated || status == S::Broken;
}

// The install progress of npm and the Node.js download, as "running" steps of the item.
agents::install::ProgressFn progress_for(const sk::StartkitItem& item,
                                         const ItemProgress& progress) {
  if (!progress) return nullptr;
  // The item is held by reference and the callback by copy, so the item has to outlive the
  // installation; the callers below await it before they return.
  return
      [&item, progress](std::string_view line) { progress(item, S::Running, std::string(line)); };
}

// The portable toolchain's Node.js and Git; none for every other item.
asio::awaitable<std::optional<StartkitItemReport>> check_toolchain_item(
    const sk::StartkitItem& item, const sk::StartkitChoices& choices, std::string_view platform) {
  // No value means that this rule does not apply, and check_item goes on to the next one.
  if (!choices.uses_portable_toolchain()) co_return std::nullopt;
  if (item.id == "essentials.git") {
    if (platform != sk::kWindows)
      co_return sk::item_report(item, S::Skipped,
                                "Portable toolchain does not require Git on this platform");
    co_return sk::item_report(item, S::Blocked, "Portable Git is not available in this build");
  }
  if (item.id != "essentials.node") co_return std::nullopt;
  // With the portable toolchain only the managed copy counts; a Node.js installed on the system is
  // not looked at.
  const runtimes::ManagedToolStatus status = co_await runtimes::managed_node_status();
  StartkitItemReport report = sk::base_report(item);
  report.version = status.version;
  if (status.path) report.path = status.path->string();
  if (!status.installed || !status.ready) {
    // Present but not ready counts as outdated, absent as missing. Both offer "install", so the
    // user gets the same way forward.
    report.status = status.installed ? S::Outdated : S::Missing;
    report.message = status.message;
    report.actions = {"install"};
  } else if (item.min_version && !sk::version_at_least(*status.version, *item.min_version)) {
    report.status = S::Outdated;
    report.message = "Managed Node.js " + *status.version + " is older than " + *item.min_version;
    report.actions = {"install"};
  } else {
    report.status = S::Ok;
    report.message = status.message;
  }
  co_return report;
}

// Ids that are not found are left out of the count, and the caller passes it on beside the number
// of chosen ids: two chosen with one found gives 2 and 1.
std::size_t count_ready_channels(const std::vector<std::string>& channels) {
  return static_cast<std::size_t>(std::ranges::count_if(channels, [](const std::string& id) {
    return plugins::find_channel_plugin(id).has_value();
  }));
}

asio::awaitable<StartkitItemReport> check_by_script(const CheckContext& ctx,
                                                    const sk::StartkitItem& item,
                                                    const sk::StartkitChoices& choices) {
  // An item without any detect section is pending, while one that has scripts but none for this
  // platform is blocked.
  if (!item.detect) co_return sk::item_report(item, S::Pending, "No detect script configured");
  const auto& script = item.detect->for_platform(ctx.platform);
  if (!script) co_return sk::item_report(item, S::Blocked, "No detect script for " + ctx.platform);
  ScriptRun run{ctx.platform, *script, item.detect->args, nullptr};
  auto output = co_await run_script(std::move(run), ctx.manifest, ctx.paths, item, choices);
  // A script that could not deliver output becomes an error report of this item, so the caller has
  // no second kind of failure to handle.
  if (!output) co_return sk::item_report(item, S::Error, output.error().message());
  co_return sk::apply_manual_guidance(sk::report_from_script_output(item, std::move(*output)), item,
                                      choices, ctx.platform);
}

}  // namespace

std::expected<CheckContext, std::string> load_check_context() {
  auto manifest = sk::load_manifest();
  if (!manifest) return std::unexpected(manifest.error());
  // Falls back to the current directory when the folder of the running program cannot be
  // determined.
  const auto root = sk::resource_folder(startup::running_exe_dir().value_or("."));
  return CheckContext{std::move(*manifest), sk::script_paths(root, config::data_dir()),
                      std::string(sk::kThisPlatform)};
}

std::expected<runtimes::NodeDistSource, std::string> node_dist_source(
    const sk::Manifest& manifest, const sk::StartkitChoices& choices) {
  auto found = manifest.sources.find(choices.source);
  // An unknown source falls back to "global". With only [sources.global] in the manifest, the
  // choice "mirror" yields the addresses of "global"; the error comes only when that is missing
  // too, and it names the source that was asked for.
  if (found == manifest.sources.end()) found = manifest.sources.find("global");
  if (found == manifest.sources.end())
    return std::unexpected("startkit source '" + choices.source + "' not found");
  return runtimes::NodeDistSource{found->second.node_index, found->second.node_dist};
}

asio::awaitable<StartkitItemReport> check_item(const CheckContext& ctx,
                                               const sk::StartkitItem& item,
                                               const json::Json& settings,
                                               const sk::StartkitChoices& choices) {
  // Comes first so that a portable Node.js or Git is never judged by the detect script, which the
  // same ids would reach further down.
  if (auto report = co_await check_toolchain_item(item, choices, ctx.platform))
    co_return std::move(*report);
  // Agents are recognised by the item id, before the kind is looked at.
  if (auto agent = sk::agent_id_of_item(item.id))
    co_return co_await check_agent_cli(item, std::move(*agent), choices);
  if (item.kind == "managed_npm_package") co_return check_managed_npm_package(item);
  if (item.kind == "config") co_return sk::check_config_item(item, settings);
  if (item.kind == "builtin_channel_plugins")
    co_return sk::channel_plugins_report(item, choices.channels.size(),
                                         count_ready_channels(choices.channels));
  StartkitItemReport report = co_await check_by_script(ctx, item, choices);
  // Only a blocked system Node.js with manual guidance gets the offer. Once the portable toolchain
  // is chosen, the first rule has already answered for this id, so the offer is not made twice.
  if (item.id == "essentials.node" && report.status == S::Blocked &&
      std::ranges::find(report.actions, "manual") != report.actions.end() && report.message)
    *report.message += std::string(" ") + std::string(kPortableNodeOffer);
  co_return report;
}

// Replaces whatever actions the report had, since the user has to do this installation by hand.
StartkitItemReport with_manual_install(StartkitItemReport report, std::string_view agent_id) {
  report.actions = {"manual"};
  report.manual_command = agents::detection::source_command(agent_id, "native", "install");
  if (agent_id == "kiro") {
    report.manual_url = "https://kiro.dev/docs/cli/installation/";
  } else if (agent_id == "cursor") {
    report.manual_url = "https://cursor.com/cli";
  } else {
    // Clears a link that the incoming report may carry, so that it cannot stand beside another
    // agent's command.
    report.manual_url.reset();
  }
  return report;
}

asio::awaitable<StartkitItemReport> check_agent_cli(const sk::StartkitItem& item,
                                                    std::string agent_id,
                                                    const sk::StartkitChoices& choices) {
  auto find = agents::runtime::find_agent_executable(agent_id, choices.toolchain_mode);
  auto found = co_await std::move(find);
  // A CLI that is found settles the matter whatever its source; the label in the message says
  // which one was picked.
  if (found) {
    StartkitItemReport report =
        sk::item_report(item, S::Ok, item.label + " selected from " + found->source_label);
    report.version = found->version;
    report.path = found->path;
    co_return report;
  }
  // Only agents with a global npm package can be installed from here. The rest end below as
  // blocked, with a command to run by hand.
  if (agents::detection::source_package(agent_id, "npm_global")) {
    StartkitItemReport report = sk::item_report(
        item, S::Missing,
        item.label + " will be installed " +
            (choices.uses_managed_toolchain() ? "in Quillbay managed" : "with npm"));
    report.actions = {"install"};
    co_return report;
  }
  const std::string message =
      choices.toolchain_mode == "managed"
          ? item.label + " does not have a Quillbay managed installer."
          : item.label +
                " was not found in the system toolchain. Install it on this computer, then scan "
                "again.";
  co_return with_manual_install(sk::item_report(item, S::Blocked, message), agent_id);
}

// Checks, installs and checks again. Each failure comes back as a report, so the caller has no
// separate error to handle.
asio::awaitable<StartkitItemReport> ensure_agent_cli(
    const sk::StartkitItem& item, std::string agent_id, const sk::StartkitChoices& choices,
    const ItemProgress& progress, const std::atomic<bool>* cancel, const InstallOptions& options) {
  StartkitItemReport checked = co_await check_agent_cli(item, agent_id, choices);
  if (!wants_install(checked.status)) co_return checked;
  // The check only established that there is a package; here its specification is needed for the
  // installer.
  auto package = agents::detection::source_package(agent_id, "npm_global");
  if (!package)
    co_return sk::item_report(item, S::Blocked, "No automatic install action is available");
  if (progress) progress(item, S::Running, "Installing " + item.label);
  std::optional<errors::ChainError> failure;
  // The managed toolchain installs under the plugins folder, the other one through a global npm
  // installation; both take the same cancel flag.
  if (choices.uses_managed_toolchain()) {
    auto install = agents::install::install_agent_cli(*package, plugins::plugins_dir(),
                                                      progress_for(item, progress), cancel,
                                                      options.npm_env, options.node);
    auto installed = co_await std::move(install);
    if (!installed) failure = std::move(installed.error());
  } else {
    agents::install::GlobalCliOptions global = options.global;
    // An environment set for global installs wins over the common npm one. The change is made on a
    // local copy, so the caller's options stay as they are.
    if (!global.env) global.env = options.npm_env;
    auto install = agents::install::install_global_cli(*package, progress_for(item, progress),
                                                       cancel, std::move(global));
    auto installed = co_await std::move(install);
    if (!installed) failure = std::move(installed.error());
  }
  if (failure) co_return sk::item_report(item, S::Error, failure->message());
  // The installer's success alone is not enough: the CLI has to be found by the same search that
  // is used for checks.
  StartkitItemReport again = co_await check_agent_cli(item, agent_id, choices);
  if (again.status == S::Ok) co_return again;
  std::string message = item.label + " install finished, but the CLI is still unavailable";
  // Adds the reason from the second check. For a managed "Codex CLI" that is still missing, the
  // text ends in "still unavailable: Codex CLI will be installed in Quillbay managed".
  if (again.message) message += ": " + *again.message;
  co_return sk::item_report(item, S::Error, std::move(message));
}

StartkitItemReport check_managed_npm_package(const sk::StartkitItem& item) {
  if (!item.npm_package) return sk::item_report(item, S::Blocked, "No npm package is configured");
  // The configured program name goes first; without one, the name taken from the package
  // specification serves as the executable to look for.
  const std::string bin = item.program.value_or(agents::install::package_name(*item.npm_package));
  if (!item.plugin_dependency)
    return sk::item_report(item, S::Blocked, "No managed dependency directory is configured");
  const auto dir = plugins::plugin_dir(*item.plugin_dependency);
  if (!agents::install::is_package_installed(*item.npm_package, bin, dir)) {
    StartkitItemReport report =
        sk::item_report(item, S::Missing, item.label + " will be installed");
    report.actions = {"install"};
    return report;
  }
  StartkitItemReport report = sk::item_report(item, S::Ok, item.label + " is ready");
  // The path is extra information: when it cannot be resolved, the item is still reported as
  // ready, only without a path.
  if (auto path = process::env::resolve_package_bin(dir, bin)) report.path = path->string();
  return report;
}

asio::awaitable<std::expected<StartkitItemReport, errors::ChainError>> install_npm_package(
    const sk::StartkitItem& item, const ItemProgress& progress, const std::atomic<bool>* cancel,
    const InstallOptions& options) {
  StartkitItemReport checked = check_managed_npm_package(item);
  // Past this line both the package and its directory are set, since the check reports an item
  // lacking either as blocked. The dereferences below rely on that.
  if (!wants_install(checked.status)) co_return checked;
  if (progress) progress(item, S::Running, "Installing " + item.label);
  auto install = agents::install::install_agent_cli(
      *item.npm_package, plugins::plugin_dir(*item.plugin_dependency), progress_for(item, progress),
      cancel, options.npm_env, options.node);
  auto installed = co_await std::move(install);
  // Unlike ensure_agent_cli, a failed installation is returned as the error itself. Only an
  // install that finished without making the package available becomes an error report.
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  StartkitItemReport again = check_managed_npm_package(item);
  if (again.status == S::Ok) co_return again;
  co_return sk::item_report(item, S::Error,
                            item.label + " install finished, but it is still unavailable");
}

asio::awaitable<StartkitItemReport> check_item_within(std::chrono::milliseconds limit,
                                                      const CheckContext& ctx,
                                                      const sk::StartkitItem& item,
                                                      const json::Json& settings,
                                                      const sk::StartkitChoices& choices) {
  auto check = check_item(ctx, item, settings, choices);
  auto within = co_await rt::with_timeout(limit, std::move(check));
  // An expired limit leaves no value here and is turned into a normal report, so that one slow
  // item does not fail a whole scan.
  if (within) co_return std::move(*within);
  co_return sk::item_report(item, S::Error, "Check timed out");
}

asio::awaitable<std::expected<std::vector<StartkitItemReport>, std::string>>
scan_items_concurrently(std::chrono::milliseconds limit, json::Json settings,
                        sk::StartkitChoices choices, std::vector<std::string> item_ids) {
  // The manifest is loaded anew for each scan. A failure here ends the scan before any check has
  // started.
  auto loaded = load_check_context();
  if (!loaded) co_return std::unexpected(loaded.error());
  auto scan = scan_items_in(std::make_shared<const CheckContext>(std::move(*loaded)), limit,
                            std::move(settings), std::move(choices), std::move(item_ids));
  co_return co_await std::move(scan);
}

asio::awaitable<std::expected<std::vector<StartkitItemReport>, std::string>> scan_items_in(
    std::shared_ptr<const CheckContext> ctx, std::chrono::milliseconds limit, json::Json settings,
    sk::StartkitChoices choices, std::vector<std::string> item_ids) {
  // Shared ownership matters because the early return below does not wait for the tasks it aborts:
  // they may still be winding down when this coroutine's frame is gone.
  const auto shared_settings = std::make_shared<const json::Json>(std::move(settings));
  const auto shared_choices = std::make_shared<const sk::StartkitChoices>(std::move(choices));
  auto executor = co_await asio::this_coro::executor;
  std::vector<rt::JoinHandle<StartkitItemReport>> tasks;
  for (const auto& id : item_ids) {
    const sk::StartkitItem* item = ctx->manifest.find_item(id);
    // Unknown ids are passed over without a report. For the ids a, x, b with x unknown, the result
    // holds two reports, a and b, so callers have to match them by id and not by position.
    if (item == nullptr) continue;
    // Takes everything as parameters and captures nothing: parameters are kept in the coroutine's
    // own frame, whereas captures would die with the lambda at the end of this loop pass. The raw
    // item pointer stays good because the task also holds the context that owns the manifest.
    auto task = [](std::chrono::milliseconds limit, std::shared_ptr<const CheckContext> ctx,
                   const sk::StartkitItem* item, std::shared_ptr<const json::Json> settings,
                   std::shared_ptr<const sk::StartkitChoices> choices)
        -> asio::awaitable<StartkitItemReport> {
      co_return co_await check_item_within(limit, *ctx, *item, *settings, *choices);
    };
    tasks.push_back(rt::spawn(executor, task(limit, ctx, item, shared_settings, shared_choices)));
  }
  std::vector<StartkitItemReport> reports;
  reports.reserve(tasks.size());
  // Joined in the order of the request and not in the order of finishing, which keeps the reports
  // in a stable order.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto joined = co_await tasks[i].join();
    // A failed join means that the task itself broke off; a check that merely found a problem
    // arrives as a report.
    if (!joined) {
      // Starts after `i`, because the earlier tasks have been joined already and this one has just
      // ended.
      for (std::size_t rest = i + 1; rest < tasks.size(); ++rest) tasks[rest].abort();
      co_return std::unexpected(joined.error().message());
    }
    reports.push_back(std::move(*joined));
  }
  co_return reports;
}

}  // namespace qb::desktop::startkit
