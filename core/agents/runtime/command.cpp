/*
 * Works out which program and arguments start an agent, and which environment entries go with it.
 * Resolution reaches settings, environment, installer and search path through the functions of a
 * ResolveContext, so a caller can replace each of them; the overload without a context uses the
 * real ones. An agent's definition decides the route: a built-in one or one with an npm package
 * becomes a node script, others run an executable that was found or their plain program name. The
 * remaining functions search paths and edit environment lists without starting anything.
 */
#include "core/agents/runtime/command.h"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/agents/detection/availability_check.h"
#include "core/agents/detection/scan.h"
#include "core/agents/detection/selection.h"
#include "core/agents/runtime/package_check.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/launch_sessions/profile_id.h"
#include "core/log/log.h"
#include "core/platform/search_path.h"
#include "core/process/env/child_run.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"
#include "core/rt/task.h"
#include "core/text/unicode.h"

namespace qb::agents::runtime {

namespace asio = boost::asio;

namespace {

// Compares without regard to ASCII case, so "Codex_Path" matches "CODEX_PATH".
bool same_name(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}

std::string not_installed_text(const resources::AgentDef& def) {
  return fmt::format(
      "{} is not installed: '{}' was not found on the PATH. Install it, then try again.",
      def.display_name, def.acp.program);
}

}  // namespace

ResolveContext default_resolve_context() {
  ResolveContext ctx;
  ctx.agent_def = [](std::string_view id) { return resources::agent_def(id); };
  ctx.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // Only an unset variable gives nullopt; one set to nothing comes back as an empty string,
    // which resolve_agent_command treats as given.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  ctx.install_mode = [] {
    // The settings are loaded at each call, so a changed toolchain mode applies to the next start.
    // The word "managed" is what resolve_agent_command compares with.
    return std::string(config::load_settings()->toolchain_mode ? "managed" : "system");
  };
  ctx.find_executable = [](std::string id, std::string mode) {
    return find_agent_executable(std::move(id), std::move(mode));
  };
  ctx.ensure_installed = [](std::string id, std::string pkg, std::optional<std::string> bin) {
    return ensure_agent_installed(std::move(id), std::move(pkg), std::move(bin));
  };
  ctx.which = [](std::string_view program) { return which_program(program); };
  return ctx;
}

// Tries the routes in a fixed order: a built-in agent, a found executable (required in managed
// mode), an npm package, the executable itself, then the bare program name. The context is held by
// reference, so it must outlive the returned awaitable.
asio::awaitable<std::expected<AgentCommand, std::string>> resolve_agent_command(
    std::string agent_id, const ResolveContext& ctx) {
  const resources::AgentDef* def = ctx.agent_def(agent_id);
  if (def == nullptr)
    co_return std::unexpected(fmt::format("No resource definition for agent '{}'", agent_id));

  if (def->built_in) {
    // A path given in the environment replaces the npm package altogether: if it is empty or not a
    // regular file, the start fails instead of falling back to the package.
    if (auto path = ctx.getenv("QUILLBAY_QB_AGENT_PATH")) {
      // The path is the user's and may sit on a slow file system: it is looked at off this thread.
      auto checking = rt::spawn_blocking([file = *path] {
        std::error_code ec;
        // With the error code passed in, a path that cannot be examined counts as not a file
        // rather than throwing.
        return !file.empty() && std::filesystem::is_regular_file(file, ec);
      });
      if (co_await std::move(checking)) co_return AgentCommand{"node", {*path}, std::nullopt};
      co_return std::unexpected(fmt::format("QUILLBAY_QB_AGENT_PATH is not a file: {}", *path));
    }
    if (!def->acp.npm_package)
      co_return std::unexpected(
          fmt::format("built-in agent '{}' declares no npm package", agent_id));
    auto install = ctx.ensure_installed(agent_id, *def->acp.npm_package, def->acp.bin_name);
    auto script = co_await std::move(install);
    if (!script) co_return std::unexpected(script.error().chained());
    co_return AgentCommand{"node", {*script}, std::nullopt};
  }

  // The context's file work (settings, search-path folders) runs on the blocking pool.
  auto reading_mode = rt::spawn_blocking(ctx.install_mode);
  const std::string mode = co_await std::move(reading_mode);
  auto lookup = ctx.find_executable(agent_id, mode);
  auto executable = co_await std::move(lookup);
  // Managed mode stops here, ahead of the npm route, so that a package is not installed for an
  // agent whose executable is missing. In any other mode a missing executable is no error yet.
  if (!executable && mode == "managed") {
    co_return std::unexpected(fmt::format(
        "{} is not installed in the Quillbay managed toolchain. Install it with Startkit, or "
        "switch Settings > General > Agent Toolchain to System to use a local installation.",
        def->display_name));
  }
  // The script that node runs comes from the package; the executable found above only travels
  // along in the result and may be absent.
  if (def->acp.npm_package) {
    auto install = ctx.ensure_installed(agent_id, *def->acp.npm_package, def->acp.bin_name);
    auto script = co_await std::move(install);
    if (!script) co_return std::unexpected(script.error().chained());
    co_return AgentCommand{"node", {*script}, std::move(executable)};
  }
  if (executable) {
    // The path is copied out first because the executable it belongs to is moved into the same
    // result.
    std::string program = executable->path;
    co_return AgentCommand{std::move(program), def->acp.args, std::move(executable)};
  }
  // An agent with an installer of its own must already be on the search path: the installer is
  // the user's to run.
  if (def->acp.install_cmd) {
    // The lookup function and program name are copied into the task, so the blocking pool does not
    // reach into the context or the definition.
    auto looking = rt::spawn_blocking(
        [which = ctx.which, program = def->acp.program] { return which(program); });
    if (!co_await std::move(looking)) co_return std::unexpected(not_installed_text(*def));
  }
  // Reached when no executable was selected: either the check above found the program, or the
  // agent declares no installer and its name is passed on unchecked.
  co_return AgentCommand{def->acp.program, def->acp.args, std::nullopt};
}

// Awaits the inner call rather than handing its awaitable back: the context lives in this frame,
// and the other overload only refers to it.
asio::awaitable<std::expected<AgentCommand, std::string>> resolve_agent_command(
    std::string agent_id) {
  const ResolveContext ctx = default_resolve_context();
  auto resolve = resolve_agent_command(std::move(agent_id), ctx);
  co_return co_await std::move(resolve);
}

namespace {

// The scan that records the agent's candidates with their versions in agents.detected.json.
asio::awaitable<void> record_detection(std::string agent_id) {
  // Nothing waits for this task, so a failed scan is logged and has no effect on the agent's
  // start.
  auto scanned = co_await agents::detection::detect_agent(agent_id);
  if (!scanned)
    log::write(log::Level::Warn, "common::agent::runtime", "agent detection scan failed",
               {{"agent", agent_id}, {"error", scanned.error().message()}});
}

}  // namespace

// Asks the cached detection results first and searches the machine only when they select nothing.
// A failed check gives nullopt at once, without a search.
asio::awaitable<std::optional<agents::detection::AgentCandidate>> find_agent_executable(
    std::string agent_id, std::string install_mode) {
  auto check = agents::detection::check_agent(
      agent_id, install_mode, agents::detection::ScanPolicy::CacheOnly, false, false);
  auto availability = co_await std::move(check);
  if (!availability) co_return std::nullopt;
  if (availability->selected) co_return availability->selected;
  // Nothing known selects an executable: this machine's places are searched now, without
  // asking the found programs their versions (each answer takes a start of the program), and
  // the agent starts with what the search found. The scan that asks them and records the
  // result runs beside the start.
  auto searching = agents::detection::search_agent(agent_id);
  auto found = co_await std::move(searching);
  auto ex = co_await asio::this_coro::executor;
  // Started after the search has finished, whether or not that succeeded. It gets its own copy of
  // the id because it can outlive this coroutine.
  rt::spawn(ex, record_detection(agent_id));
  if (!found) co_return std::nullopt;
  // The preference comes from the cached check while the candidates come from the fresh search, so
  // an earlier choice still counts.
  co_return agents::detection::select_executable(agent_id, availability->preferred, *found,
                                                 install_mode, false);
}

// A name with a slash is taken as a path and tested directly, whatever the search path holds; a
// plain name is looked for in the folders of path_value.
bool found_on_path(std::string_view program, std::string_view path_value) {
  if (program.find('/') != std::string_view::npos) {
    std::error_code ec;
    const std::string file(program);
    // Both tests are needed: folders usually pass the X_OK check too, and a regular file need not
    // be executable.
    return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
  }
  // An empty search path names no folder at all; an empty folder on it is the current one.
  if (program.empty() || path_value.empty()) return false;
  // The list is split and joined again so that each empty entry becomes ".": "/usr/bin::/bin" is
  // searched as "/usr/bin:.:/bin".
  std::vector<std::string> folders = platform::split_path_list(path_value);
  for (auto& folder : folders) {
    if (folder.empty()) folder = ".";
  }
  return platform::find_program(program, platform::join_path_list(folders)).has_value();
}

// Looks along the path that child processes get, which is the one that matters for starting an
// agent. Without such a path only names with a slash can be found.
bool which_program(std::string_view program) {
  return found_on_path(program,
                       process::env::find_path_value(process::env::child_path()).value_or(""));
}

// Puts the executable's own folder in front of the child's search path, so that programs beside it
// are found first: "/opt/x/bin/tool" with "/usr/bin:/bin" gives "/opt/x/bin:/usr/bin:/bin". If the
// child has no path, the folder stands alone. Nullopt means there is no value to set.
std::optional<std::string> agent_path_value(const std::optional<std::string>& executable_path,
                                            const process::env::EnvMap& child_env) {
  if (!executable_path) return std::nullopt;
  const std::filesystem::path exe(*executable_path);
  // A bare name such as "tool" has no folder to add, and the root is its own parent.
  if (!exe.has_parent_path() || exe.parent_path() == exe) return std::nullopt;
  std::vector<std::string> pieces{exe.parent_path().string()};
  if (auto path = process::env::find_path_value(child_env)) {
    for (auto& piece : platform::split_path_list(*path)) pieces.push_back(std::move(piece));
  }
  // A folder holding the separator cannot stand on a search path here.
  for (const auto& piece : pieces)
    if (piece.find(platform::kPathSeparator) != std::string::npos) return std::nullopt;
  return platform::join_path_list(pieces);
}

// Offers the detected executable as CODEX_PATH, for the codex agent only. An entry of that name in
// either environment wins, in any letter case and even with an empty value.
std::optional<std::pair<std::string, std::string>> codex_path_env(
    std::string_view agent_id, const std::optional<std::string>& executable_path,
    const process::env::EnvMap& child_env, const EnvList& caller_env) {
  if (agent_id != "codex" || !executable_path) return std::nullopt;
  for (const auto& [name, value] : child_env)
    if (same_name(name, "CODEX_PATH")) return std::nullopt;
  for (const auto& [name, value] : caller_env)
    if (same_name(name, "CODEX_PATH")) return std::nullopt;
  return std::pair<std::string, std::string>{"CODEX_PATH", *executable_path};
}

// Earlier entries of both names are removed before the new ones are added, so each stands in the
// list once and a caller's own value does not survive. For an agent that is not built in, the list
// stays as it was.
void builtin_agent_dirs_env(EnvList& env, const resources::AgentDef* def,
                            const std::filesystem::path& data_dir) {
  if (def == nullptr || !def->built_in) return;
  std::erase_if(env, [](const auto& entry) {
    return entry.first == "QUILLBAY_DATA_DIR" || entry.first == "QUILLBAY_AGENT_DIR";
  });
  env.emplace_back("QUILLBAY_AGENT_DIR", (data_dir / "agents" / def->id).string());
  env.emplace_back("QUILLBAY_DATA_DIR", data_dir.string());
}

void builtin_agent_dirs_env(EnvList& env, std::string_view agent_id) {
  const resources::AgentDef* def = resources::agent_def(agent_id);
  // Tested here as well as in the overload, so that the data folder is looked up only for a
  // built-in agent.
  if (def == nullptr || !def->built_in) return;
  builtin_agent_dirs_env(env, def, config::data_dir());
}

// Replaces any earlier profile entry. One is added even without a profile id, with whatever
// normalize_profile_id makes of the missing value.
void push_profile_env(EnvList& env, std::optional<std::string_view> profile_id) {
  std::erase_if(env, [](const auto& entry) { return entry.first == "QUILLBAY_PROFILE_ID"; });
  env.emplace_back("QUILLBAY_PROFILE_ID", launch_sessions::normalize_profile_id(profile_id));
}

// Four words stand for "no particular choice", compared after trimming and lowering: " Off " gives
// false. Any other text, the empty one included, gives true.
bool is_explicit_choice(std::string_view selection) {
  const std::string v = text::ascii_lower(text::trim_unicode_whitespace(selection));
  return v != "off" && v != "none" && v != "direct" && v != "default";
}

}  // namespace qb::agents::runtime
