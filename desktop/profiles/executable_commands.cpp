/*
 * Answers the launcher's calls about an agent's executable: show what is found, pin or clear a
 * path, run an update, and look up the newest version. Each call takes JSON arguments, turns the
 * given id or alias into the catalog id, and ends in JSON or an error text. Resolution and update
 * start from check_available; pinning, update and version lookup use candidate_for to turn a typed
 * path into a candidate. Disk and settings work mostly goes through rt::spawn_blocking, so that
 * the coroutines do not hold up their executor.
 */
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/agents/detection/availability_check.h"
#include "core/agents/detection/catalog.h"
#include "core/agents/detection/manual_path.h"
#include "core/agents/detection/probe.h"
#include "core/agents/detection/scan.h"
#include "core/agents/detection/selection.h"
#include "core/agents/preferences/launcher.h"
#include "core/config/settings.h"
#include "core/json/parse.h"
#include "core/platform/files.h"
#include "core/process/env/child_run.h"
#include "core/process/env/env.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "desktop/profiles/args.h"
#include "desktop/profiles/commands.h"
#include "desktop/profiles/executables.h"

namespace qb::desktop::profiles {

namespace asio = boost::asio;
namespace det = agents::detection;
namespace prefs = agents::preferences;
using json::Json;

namespace {

// An update command may download and build; it is stopped after this long.
constexpr auto kUpdateLimit = std::chrono::minutes(10);

struct AgentAndMode {
  std::string id;
  std::string mode;
};

// The catalog id of the agent and the runtime mode of the current settings. Blocking.
std::expected<AgentAndMode, std::string> resolve_agent_and_mode(const std::string& agent_id) {
  const resources::AgentDef* def = resources::find_agent_def(agent_id);
  if (def == nullptr) return std::unexpected(fmt::format("unknown agent: '{}'", agent_id));
  // The mode is read at each call, so a changed toolchain setting counts from the next check on.
  return AgentAndMode{def->id, config::load_settings()->toolchain_mode ? "managed" : "system"};
}

std::string trimmed(const std::string& text) {
  return std::string(text::trim_unicode_whitespace(text));
}

// The error_code overload turns a failed lookup into false instead of an exception. Links are
// followed, so a link to a regular file passes, while a folder or an empty path does not.
bool is_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

std::string not_a_file(const std::string& path) {
  return "executable path is not a file: " + path;
}

// The candidate of `path` for the agent: a detected one with its key, else a manual one.
asio::awaitable<std::expected<det::AgentCandidate, std::string>> candidate_for(
    std::string agent_id, std::string path, std::optional<det::AgentDetection> detection) {
  // The result has three outcomes: an error when the path is no file, an empty optional when
  // detection does not know it, or the detected candidate. Values are captured by copy because the
  // closure is handed to another thread.
  auto find = [agent_id, path,
               detection]() -> std::expected<std::optional<det::AgentCandidate>, std::string> {
    if (!is_file(path)) return std::unexpected(not_a_file(path));
    if (detection) return det::candidate_for_path(*detection, path);
    // Without a detection from the caller the cached one is searched, so pinning and version
    // lookup start no scan of their own.
    return det::cached_candidate_for_path(agent_id, path);
  };
  auto found = co_await rt::spawn_blocking(std::move(find));
  if (!found) co_return std::unexpected(std::move(found.error()));
  // An empty inner optional is no failure: the file exists but was not detected, so it is resolved
  // as a manual copy below.
  if (*found) co_return std::move(**found);
  std::filesystem::path file = path;
  auto manual = co_await det::resolve_manual_executable(agent_id, std::move(file));
  if (!manual) co_return std::unexpected(manual.error().message());
  co_return std::move(*manual);
}

struct Checked {
  std::string agent_id;
  det::AgentAvailability availability;
};

// The agent resolved by id or alias and its availability check: from the cache and the pinned
// executable as recorded, or with `scan` a fresh detection and a fresh look at the pinned file.
asio::awaitable<std::expected<Checked, std::string>> check_available(std::string given, bool scan) {
  auto resolve = [given] { return resolve_agent_and_mode(given); };
  auto agent = co_await rt::spawn_blocking(std::move(resolve));
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  std::optional<det::ScanOptions> places;
  // `scan` is passed twice: it picks the scan policy, and it asks for a fresh look at the pinned
  // file.
  auto available = co_await det::check_agent(
      agent->id, agent->mode, scan ? det::ScanPolicy::Always : det::ScanPolicy::CacheOnly, false,
      scan, std::move(places));
  if (!available) co_return std::unexpected(available.error().message());
  co_return Checked{agent->id, std::move(*available)};
}

}  // namespace

asio::awaitable<Answer> launcher_agent_executable_resolution(Json args) {
  auto checked =
      co_await check_available(args.at("agentId").get<std::string>(), args::flag(args, "scan"));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The check result moves into the closure, so it lives as long as the blocking build that reads
  // it.
  auto build = [checked = std::move(*checked)] {
    return executable_resolution(checked.agent_id, checked.availability);
  };
  co_return co_await rt::spawn_blocking(std::move(build));
}

// Pins the trimmed path, or clears the pin when no path text is given. A blank text is not a
// clear: it trims to an empty path and is refused as no file.
asio::awaitable<Answer> launcher_set_agent_executable_path(Json args, Changed changed) {
  const std::string given = args.at("agentId").get<std::string>();
  const resources::AgentDef* def = resources::find_agent_def(given);
  if (def == nullptr) co_return std::unexpected(fmt::format("unknown agent: '{}'", given));
  // The preference is stored under the catalog id, so an alias and the id share one pin.
  const std::string agent_id = def->id;
  std::optional<prefs::AgentExecutablePreference> preference;
  if (auto path_text = args::optional_text(args, "executablePath")) {
    const std::string path = trimmed(*path_text);
    if (def->direct_only) {
      // A desktop app is pinned by its file alone on this platform.
      if (!is_file(path))
        co_return std::unexpected("agent path is not a valid executable file or Start app ID: " +
                                  path);
      prefs::AgentExecutablePreference pinned;
      pinned.path = path;
      // When the path cannot be made canonical, the pin is still stored, just without a realpath.
      if (auto real = platform::canonical_path(path)) pinned.realpath = *real;
      preference = std::move(pinned);
    } else {
      auto candidate = co_await candidate_for(agent_id, path, std::nullopt);
      if (!candidate) co_return std::unexpected(std::move(candidate.error()));
      preference = det::executable_preference_from(*candidate, path);
    }
  }
  // An empty preference is passed on as it is; that is what removes the pin.
  auto save = [agent_id, preference] { return prefs::set_agent_executable(agent_id, preference); };
  auto saved = co_await rt::spawn_blocking(std::move(save));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Listeners are told only after the save succeeded; each refusal above returns first.
  changed();
  co_return Json(nullptr);
}

// Scans afresh, picks the executable, derives the command from its source and runs it. After a
// successful run the agents are detected again so that the new version is seen; the result of that
// detection is dropped, since the update itself is already done.
asio::awaitable<Answer> launcher_update_agent(Json args) {
  const bool confirmed = args::flag(args, "confirm");
  std::string given = args.at("agentId").get<std::string>();
  auto checked = co_await check_available(std::move(given), true);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // These refer into `checked`, which must stay unmoved until the end of the coroutine.
  const std::string& agent_id = checked->agent_id;
  const det::AgentAvailability* available = &checked->availability;

  det::AgentCandidate candidate;
  if (auto path_text = args::optional_text(args, "executablePath")) {
    // The detection just made is passed along, so the path is matched against fresh results rather
    // than the cache.
    auto found = co_await candidate_for(agent_id, trimmed(*path_text), available->detection);
    if (!found) co_return std::unexpected(std::move(found.error()));
    candidate = std::move(*found);
  } else if (available->selected) {
    candidate = *available->selected;
  } else {
    co_return std::unexpected(fmt::format("no selected executable for '{}'", agent_id));
  }
  std::optional<std::string> command = det::source_command(agent_id, candidate.source, "upgrade");
  // A source without an upgrade command is updated by installing again.
  if (!command) command = det::source_command(agent_id, candidate.source, "install");
  if (!command) co_return std::unexpected("no update command for " + candidate.source_label);
  // This is a normal answer, not an error, and nothing has run yet. The caller shows the command
  // and calls again with `confirm` set.
  if (pipes_into_shell(*command) && !confirmed) {
    Json answer = json::object_with_room(2);
    answer["confirmationRequired"] = true;
    answer["command"] = *command;
    co_return answer;
  }

  // The command is one text that may hold pipes or "||", so a shell has to read it.
  process::env::ChildSpec spec{"sh", {"-c", *command}, process::env::child_path(), {}};
  const std::chrono::milliseconds limit = kUpdateLimit;
  auto ran = co_await process::env::run_child(std::move(spec), limit);
  if (!ran) co_return std::unexpected(ran.error().message());
  // The timeout is tested before the exit code, so a stopped command is reported as such and not
  // by its output.
  if (ran->timed_out) co_return std::unexpected(std::string("agent update timed out"));
  if (ran->exit_code != 0) co_return std::unexpected(update_failure_text(ran->err, ran->out));
  (void)co_await det::detect_agents();
  co_return Json(nullptr);
}

asio::awaitable<Answer> launcher_agent_executable_latest(Json args) {
  const std::string given = args.at("agentId").get<std::string>();
  const resources::AgentDef* def = resources::find_agent_def(given);
  if (def == nullptr) co_return std::unexpected(fmt::format("unknown agent: '{}'", given));
  // The path is required here, unlike in the pin and update calls.
  const std::string path = trimmed(args.at("executablePath").get<std::string>());
  auto candidate = co_await candidate_for(def->id, path, std::nullopt);
  if (!candidate) co_return std::unexpected(std::move(candidate.error()));
  std::string npm = "npm";
  auto [latest, update] =
      co_await latest_version_for_candidate(def->id, std::move(*candidate), std::move(npm));
  // The helper yields JSON text, which is parsed back into a value. The answer repeats the trimmed
  // path as given, not its realpath.
  auto parsed = json::parse(det::latest_version_json({path, latest, update}));
  if (!parsed) co_return std::unexpected(std::string("failed to write the latest version"));
  co_return std::move(*parsed);
}

}  // namespace qb::desktop::profiles
