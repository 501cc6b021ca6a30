/*
 * Answers the window's requests to list, plan, scan and install the startkit items, and sends
 * progress events while it works. A plan is built from the manifest and the user's choices; a scan
 * then checks the planned items one after another, while an install first saves a settings patch
 * and starts a detached run that outlives the command. That run walks the plan in order, sends
 * each item to the install step for its kind, and skips items whose dependencies did not become
 * ready. Start, cancel and the run itself meet in a run registry and share one cancel flag. The
 * outcome of a run reaches the window only through events.
 */
#include "desktop/startkit/commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

#include "core/agents/detection/catalog.h"
#include "core/agents/install/install_cli.h"
#include "core/config/settings_update.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/rt/blocking.h"
#include "core/startkit/plan.h"
#include "desktop/startkit/checks.h"
#include "desktop/startkit/script.h"

namespace qb::desktop::startkit {

namespace asio = boost::asio;
namespace sk = qb::startkit;
using S = StartkitItemStatus;

namespace {

constexpr std::string_view kTarget = "quillbay_desktop::startkit";
// The limit holds for each item, not for the whole scan. As scan_command checks items in turn,
// five items that all hang take about 40 seconds.
constexpr auto kScanCheckLimit = std::chrono::seconds(8);

// Given both to the planner and to the dependency lookup in run_install, so that the two judge an
// agent's npm install by the same answer.
bool has_npm_global(std::string_view agent_id) {
  return agents::detection::npm_global_package(agent_id);
}

// Scans and runs pass the platform of their CheckContext, so that the plan matches the checks and
// scripts that follow. Only plan_command, which loads no context, relies on the default.
std::expected<sk::StartkitPlan, std::string> plan_of(
    const sk::Manifest& manifest, const sk::StartkitChoices& choices,
    std::string_view platform = sk::kThisPlatform) {
  return sk::plan_items(manifest, choices, platform, has_npm_global);
}

std::expected<sk::StartkitChoices, std::string> choices_arg(const json::Json& value,
                                                            std::string_view command) {
  auto choices = sk::read_choices(value);
  if (!choices)
    return std::unexpected("invalid args `choices` for command `" + std::string(command) +
                           "`: " + choices.error());
  return choices;
}

// An empty Emit turns events off, so callers need no test of their own. Scan events carry no run
// id, which sets them apart from those of an install run.
void emit_progress(const Emit& emit, std::optional<std::string> run_id, std::string id,
                   std::string label, S status, std::optional<std::string> message,
                   std::optional<StartkitItemReport> report) {
  if (!emit) return;
  sk::StartkitProgressEvent event{std::move(run_id),  std::move(id),    std::move(label), status,
                                  std::move(message), std::move(report)};
  emit(std::string(kProgressEvent), json::to_json(event));
}

void emit_item(const Emit& emit, const std::optional<std::string>& run_id,
               const sk::StartkitItem& item, S status, std::optional<std::string> message,
               std::optional<StartkitItemReport> report) {
  emit_progress(emit, run_id, item.id, item.label, status, std::move(message), std::move(report));
}

// A report closing an item: its status and message go with it.
void emit_report(const Emit& emit, const std::optional<std::string>& run_id,
                 const sk::StartkitItem& item, const StartkitItemReport& report) {
  emit_item(emit, run_id, item, report.status, report.message, report);
}

// The manual hint of an item the program cannot install by itself, added to a "blocked" report.
StartkitItemReport blocked_with_hint(const sk::StartkitItem& item, std::string message,
                                     std::string_view platform) {
  StartkitItemReport report = sk::item_report(item, S::Blocked, std::move(message));
  // Without a hint for this platform the report stays "blocked" and gets no manual action here.
  if (auto hint = sk::manual_hint(item, platform)) {
    report.actions = {"manual"};
    report.manual_command = std::move(hint->command);
    report.manual_url = std::move(hint->url);
  }
  return report;
}

// The statuses an install step acts on. With any other status the steps below hand back the
// check's report as it is, so an item that is already fine is not installed again.
bool wants_install(S status) {
  return status == S::Missing || status == S::Outdated || status == S::Broken;
}

// The portable toolchain's items; none for every other item (or without the portable
// toolchain).
asio::awaitable<std::expected<std::optional<StartkitItemReport>, errors::ChainError>>
install_toolchain_item(const CheckContext& ctx, const sk::StartkitItem& item, const RunContext& run,
                       const ItemProgress& progress) {
  // An empty optional means "not mine" and sends install_item on to its other ways; a report means
  // the item is finished, and an error fails the item.
  if (!run.choices.uses_portable_toolchain() ||
      (item.id != "essentials.node" && item.id != "essentials.git"))
    co_return std::nullopt;
  StartkitItemReport checked = co_await check_item(ctx, item, run.settings, run.choices);
  // Only Node.js is installed here. For Git the check's report is final, whatever its status.
  if (!wants_install(checked.status) || item.id != "essentials.node") co_return checked;
  progress(item, S::Running, sk::install_label(item));
  // Captures by reference are enough: the item and the callback belong to callers that stay
  // suspended until the awaited install below has ended.
  agents::install::ProgressFn on_line = [&item, &progress](std::string_view line) {
    progress(item, S::Running, std::string(line));
  };
  auto ensure = agents::install::ensure_portable_node(std::move(on_line), run.cancel.get());
  auto ensured = co_await std::move(ensure);
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  // The report comes from a fresh check rather than from the installer's success, so it describes
  // what is now found on the computer.
  co_return co_await check_item(ctx, item, run.settings, run.choices);
}

// The step of an item of no special kind.
asio::awaitable<std::expected<StartkitItemReport, errors::ChainError>> install_item(
    const CheckContext& ctx, const sk::StartkitItem& item, const RunContext& run,
    const ItemProgress& progress) {
  // This has to come before the generic path: with the portable toolchain, Node.js and Git must
  // not reach their install scripts. An empty result falls through to the agent CLIs and then to
  // the script of the manifest.
  auto toolchain = co_await install_toolchain_item(ctx, item, run, progress);
  if (!toolchain) co_return std::unexpected(std::move(toolchain.error()));
  if (*toolchain) co_return std::move(**toolchain);
  if (auto agent = sk::agent_id_of_item(item.id))
    co_return co_await ensure_agent_cli(item, std::move(*agent), run.choices, progress,
                                        run.cancel.get(), run.install);
  StartkitItemReport checked = co_await check_item(ctx, item, run.settings, run.choices);
  if (!wants_install(checked.status)) co_return checked;
  // Both this case and a missing script for the platform end as "blocked", which run_install
  // counts as a failure, so items depending on this one are skipped.
  if (!item.install)
    co_return blocked_with_hint(item, "No automatic install action is available", ctx.platform);
  const auto& script = item.install->for_platform(ctx.platform);
  if (!script)
    co_return blocked_with_hint(item, "No install script for " + ctx.platform, ctx.platform);
  progress(item, S::Running, sk::install_label(item));
  ScriptRun script_run{ctx.platform, *script, item.install->args, run.cancel.get()};
  auto output =
      co_await run_script(std::move(script_run), ctx.manifest, ctx.paths, item, run.choices);
  // A script that could not be run becomes an "error" report instead of an error result. The item
  // still counts as failed, but its closing event carries a full report and not just a message.
  if (!output) co_return sk::item_report(item, S::Error, output.error().message());
  co_return sk::report_from_script_output(item, std::move(*output));
}

// The selected channel plugins are installed from the plugin list; the run reports what is
// missing and leaves them to it.
asio::awaitable<StartkitItemReport> channel_plugins_step(const CheckContext& ctx,
                                                         const sk::StartkitItem& item,
                                                         const RunContext& run) {
  StartkitItemReport checked = co_await check_item(ctx, item, run.settings, run.choices);
  if (!wants_install(checked.status)) co_return checked;
  StartkitItemReport report = checked;
  // "Blocked" rather than "missing" matters to run_install: it makes the run end in the error
  // state and keeps dependents from being installed.
  report.status = S::Blocked;
  report.message = *checked.message + "; install them from the channel plugin list";
  report.actions = {"manual"};
  co_return report;
}

}  // namespace

// One registry for the whole process, created on first use. The start and cancel handlers must
// both use it, or a cancel would not find the running install.
sk::RunRegistry& run_registry() {
  static sk::RunRegistry runs;
  return runs;
}

Answer manifest_command() {
  auto manifest = sk::load_manifest();
  if (!manifest) return std::unexpected(manifest.error());
  sk::StartkitManifestView view;
  view.id = manifest->startkit.id;
  view.name = manifest->startkit.name;
  view.schema = manifest->startkit.schema;
  view.version = manifest->startkit.version;
  view.sources = manifest->sources;
  for (const auto& item : manifest->items) view.items.push_back(sk::summary_of(item));
  return json::to_json(view);
}

Answer plan_command(const json::Json& choices_value) {
  auto choices = choices_arg(choices_value, "startkit_plan");
  if (!choices) return std::unexpected(choices.error());
  auto manifest = sk::load_manifest();
  if (!manifest) return std::unexpected(manifest.error());
  auto plan = plan_of(*manifest, *choices);
  if (!plan) return std::unexpected(plan.error());
  return json::to_json(*plan);
}

asio::awaitable<Answer> scan_command(json::Json settings, json::Json choices_value, Emit emit) {
  auto choices = choices_arg(choices_value, "startkit_scan");
  if (!choices) co_return std::unexpected(choices.error());
  auto loaded = load_check_context();
  if (!loaded) co_return std::unexpected(loaded.error());
  // Refers into `loaded`, which lives in the coroutine's frame, so the item pointers taken from
  // the manifest stay valid across the awaits below.
  const CheckContext& ctx = *loaded;
  auto plan = plan_of(ctx.manifest, *choices, ctx.platform);
  if (!plan) co_return std::unexpected(plan.error());
  json::Json reports = json::Json::array();
  for (const auto& id : plan->item_ids) {
    const sk::StartkitItem* item = ctx.manifest.find_item(id);
    // Ends the whole scan: the reports collected so far are not returned, though their events have
    // already been sent.
    if (item == nullptr) co_return std::unexpected("unknown startkit item: " + id);
    emit_item(emit, std::nullopt, *item, S::Running, "Checking", std::nullopt);
    auto check = check_item_within(kScanCheckLimit, ctx, *item, settings, *choices);
    StartkitItemReport report = co_await std::move(check);
    emit_report(emit, std::nullopt, *item, report);
    reports.push_back(json::to_json(report));
  }
  json::Json result = json::object_with_room(2);
  result["plan"] = json::to_json(*plan);
  result["reports"] = std::move(reports);
  co_return result;
}

// `args` is held by reference across an await, so the caller must keep it alive until this
// coroutine ends. `runs` must live longer still, because the detached run goes on using it.
asio::awaitable<Answer> start_install_command(const json::Json& args, Emit emit,
                                              sk::RunRegistry& runs,
                                              asio::any_io_executor executor) {
  constexpr std::string_view name = "start_startkit_install";
  // The choices and the skipped ids are parsed before the settings patch is applied, so a
  // malformed one returns an error with the settings untouched.
  auto choices = choices_arg(args.at("choices"), name);
  if (!choices) co_return std::unexpected(choices.error());
  std::unordered_set<std::string> skipped;
  // A list that is absent or null means that nothing is skipped; any other value must be an array
  // of strings.
  if (const json::Json* ids = json::find_member(args, "skippedItemIds");
      ids != nullptr && !ids->is_null()) {
    auto list = json::from_json<std::vector<std::string>>(*ids);
    if (!list)
      co_return std::unexpected("invalid args `skippedItemIds` for command `" + std::string(name) +
                                "`: " + list.error().message());
    skipped.insert(list->begin(), list->end());
  }
  // A view into `args`, not a copy. A run id that is absent or not a string leaves it empty, and
  // resolve_run_id gets no id.
  std::optional<std::string_view> given_id;
  if (const json::Json* id = json::find_member(args, "runId"); id != nullptr && id->is_string())
    given_id = id->get_ref<const std::string&>();

  json::Json patch = args.at("settingsPatch");
  auto apply = [patch = std::move(patch)] { return config::patch_settings(patch); };
  // Awaited before the run starts, so the run's checks work on the settings as patched.
  auto patched = co_await rt::spawn_blocking(std::move(apply));
  if (!patched) co_return std::unexpected(patched.error().message());

  auto run_id = sk::resolve_run_id(given_id);
  if (!run_id) co_return std::unexpected(run_id.error());
  auto handle = std::make_shared<sk::RunHandle>(sk::RunHandle{*run_id});
  // Registered before the run is spawned, so that run_task finds itself current and a cancel
  // arriving right after the answer has a run to reach. The context below takes the same cancel
  // flag from the handle.
  runs.replace(handle);
  // The settings are copied here, not moved, because the command still returns them as its answer.
  RunContext ctx{std::move(emit), std::move(*choices), patched->settings, std::move(*run_id),
                 handle->cancel,  std::move(skipped),  InstallOptions{},  std::nullopt};
  // Nothing waits for this run. The context is moved into run_task, whose frame owns it until the
  // run ends.
  asio::co_spawn(executor, run_task(std::move(ctx), runs), asio::detached);
  co_return std::move(patched->settings);
}

// Answers null without waiting for the run to stop. The run looks at its flag between items, and
// install steps that were handed the flag can look at it meanwhile.
Answer cancel_install_command(sk::RunRegistry& runs) {
  runs.cancel();
  return json::Json(nullptr);
}

// An error result is kept for problems of the whole run: the manifest, the plan or an unknown item
// id. A failing item is recorded and the loop goes on, so independent items still get their turn.
// `run` must outlive the coroutine.
asio::awaitable<std::expected<sk::StartkitRunState, errors::ChainError>> run_install(
    const RunContext& run) {
  // A context supplied with the run replaces the loaded one; start_install_command supplies none.
  auto loaded = run.check_context ? std::expected<CheckContext, std::string>(*run.check_context)
                                  : load_check_context();
  if (!loaded) co_return std::unexpected(errors::ChainError(loaded.error()));
  const CheckContext& ctx = *loaded;
  auto plan = plan_of(ctx.manifest, run.choices, ctx.platform);
  if (!plan) co_return std::unexpected(errors::ChainError(plan.error()));
  const std::optional<std::string> run_id = run.run_id;
  // Interim events carry a message but no report; the report comes with the event that closes the
  // item.
  const ItemProgress progress = [&run, run_id](const sk::StartkitItem& item, S status,
                                               std::string message) {
    emit_item(run.emit, run_id, item, status, std::move(message), std::nullopt);
  };
  // Ids of items that were skipped, blocked or failed. Skipped items are added too, so the effect
  // passes along a chain: if A is skipped and B needs A, B is skipped, and so is a C that needs
  // only B. This works only while the plan lists dependencies before the items needing them.
  std::unordered_set<std::string> not_ready;
  bool failed = false;
  bool needs_input = false;
  for (const auto& id : plan->item_ids) {
    if (run.cancel->load()) co_return sk::StartkitRunState::Cancelled;
    const sk::StartkitItem* item = ctx.manifest.find_item(id);
    if (item == nullptr)
      co_return std::unexpected(errors::ChainError("unknown startkit item: " + id));
    std::optional<std::string> skip_message;
    if (run.skipped.contains(id)) {
      skip_message = "Skipped for now";
    } else {
      for (const auto& dep :
           sk::effective_dependencies(*item, run.choices, ctx.platform, has_npm_global)) {
        if (not_ready.contains(dep)) skip_message = "Skipped because a dependency is not ready";
      }
    }
    // A skip does not set `failed`, so a run whose other items succeed still ends as complete.
    if (skip_message) {
      not_ready.insert(id);
      emit_report(run.emit, run_id, *item, sk::item_report(*item, S::Skipped, *skip_message));
      continue;
    }
    std::expected<StartkitItemReport, errors::ChainError> outcome;
    if (item->kind == "managed_npm_package") {
      outcome = co_await install_npm_package(*item, progress, run.cancel.get(), run.install);
    } else if (item->kind == "builtin_channel_plugins") {
      outcome = co_await channel_plugins_step(ctx, *item, run);
    } else {
      outcome = co_await install_item(ctx, *item, run, progress);
    }
    // There is no report to send in this case, so the closing event has only the error's message.
    if (!outcome) {
      failed = true;
      not_ready.insert(id);
      emit_item(run.emit, run_id, *item, S::Error, outcome.error().message(), std::nullopt);
      continue;
    }
    if (outcome->status == S::Blocked || outcome->status == S::Error) {
      failed = true;
      not_ready.insert(id);
    } else if (outcome->status == S::NeedsConfig) {
      needs_input = true;
    }
    emit_report(run.emit, run_id, *item, *outcome);
  }
  // Tested again because a cancel during the last item is not seen by the loop. The order sets the
  // priority: cancelled, then error, then needs input. One blocked item and one needing
  // configuration give the error state.
  if (run.cancel->load()) co_return sk::StartkitRunState::Cancelled;
  if (failed) co_return sk::StartkitRunState::Error;
  if (needs_input) co_return sk::StartkitRunState::NeedsInput;
  co_return sk::StartkitRunState::Complete;
}

// Takes the context by value, since run_install and its progress callback refer to it for the
// whole run.
asio::awaitable<void> run_task(RunContext ctx, sk::RunRegistry& runs) {
  auto install = run_install(ctx);
  auto ended = co_await std::move(install);
  sk::StartkitRunState state = sk::StartkitRunState::Error;
  if (ended) {
    state = *ended;
  } else {
    log::warn(kTarget, "startkit run {} failed: {}", ctx.run_id, ended.error().chained());
    // A run that is no longer the current one logs its failure but does not show it in the window.
    if (runs.is_current(ctx.run_id))
      emit_progress(ctx.emit, ctx.run_id, "startkit", "Startkit", S::Error, ended.error().message(),
                    std::nullopt);
  }
  // When the registry does not accept the finish, no complete event is sent, so at most one such
  // event comes from each run_task.
  if (!runs.finish(ctx.run_id)) co_return;
  if (ctx.emit) {
    sk::StartkitCompleteEvent event{ctx.run_id, state};
    ctx.emit(std::string(kCompleteEvent), json::to_json(event));
  }
}

namespace {

using commands::Call;

// Keeps a reference to the host. An install run holds this emitter after its command has answered,
// so the host must outlive the run.
Emit host_emitter(commands::Host& host) {
  return
      [&host](const std::string& name, json::Json payload) { host.emit(name, std::move(payload)); };
}

Answer startkit_manifest(const Call&) {
  return manifest_command();
}
Answer startkit_plan(const Call& call) {
  return plan_command(call.args.at("choices"));
}
asio::awaitable<Answer> startkit_scan(Call call) {
  auto scan =
      scan_command(call.args.at("settings"), call.args.at("choices"), host_emitter(call.host));
  co_return co_await std::move(scan);
}
// The call is taken by value so that its arguments stay in this frame while start_install_command,
// which only refers to them, is awaited.
asio::awaitable<Answer> start_startkit_install(Call call) {
  auto start = start_install_command(call.args, host_emitter(call.host), run_registry(),
                                     call.host.executor());
  co_return co_await std::move(start);
}
asio::awaitable<Answer> cancel_startkit_install(Call) {
  co_return cancel_install_command(run_registry());
}

}  // namespace

// Immediate commands put a plain function in the fourth place. Task commands leave that null and
// give a coroutine in the fifth, so changing how a command runs means moving its handler as well.
std::vector<commands::Command> window_commands() {
  using K = commands::ArgKind;
  constexpr auto I = commands::Runs::Immediate;
  constexpr auto T = commands::Runs::Task;
  return {
      {"startkit_plan", {{"choices", K::Object}}, I, startkit_plan},
      {"startkit_scan", {{"settings", K::Any}, {"choices", K::Object}}, T, nullptr, startkit_scan},
      {"startkit_manifest", {}, I, startkit_manifest},
      {"start_startkit_install",
       {{"settingsPatch", K::Any}, {"choices", K::Object}, {"runId", K::OptionalString}},
       T,
       nullptr,
       start_startkit_install},
      {"cancel_startkit_install", {}, T, nullptr, cancel_startkit_install},
  };
}

}  // namespace qb::desktop::startkit
