#include "desktop/launch.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/config/paths.h"
#include "core/fs/atomic.h"
#include "core/json/json.h"
#include "core/process/env/child_run.h"
#include "core/process/env/env.h"
#include "core/profiles/agent_connection.h"
#include "core/profiles/profile_files.h"
#include "core/rt/blocking.h"
#include "core/startup/resource_dir.h"
#include "core/util/uuid.h"

namespace qb::desktop::launch {

namespace asio = boost::asio;

namespace {

// The launcher opens a terminal and returns; a launcher that hangs is stopped.
constexpr auto kLauncherLimit = std::chrono::seconds(60);

asio::awaitable<std::expected<void, std::string>> run_launcher(std::vector<std::string> args) {
  auto program = startup::resolve_companion_executable("qb_launch", kLauncherOverride);
  if (!program) co_return std::unexpected(program.error());
  process::env::ChildSpec spec{program->string(), std::move(args), process::env::child_path(), {}};
  auto ran = co_await process::env::run_child(std::move(spec), kLauncherLimit);
  if (!ran) co_return std::unexpected("failed to start the launcher: " + ran.error().message());
  if (ran->timed_out) co_return std::unexpected(std::string("the launcher did not finish in time"));
  if (ran->exit_code != 0)
    co_return std::unexpected(launcher_error(ran->err, ran->exit_code.value_or(-1)));
  co_return std::expected<void, std::string>{};
}

// A private launch profile file naming only the agent; the launch removes it.
std::expected<std::filesystem::path, std::string> write_direct_profile(const std::string& agent) {
  auto id = util::uuid_v4_simple();
  if (!id) return std::unexpected("failed to name the launch profile: " + id.error().message());
  const auto path = config::data_dir() / "launch-profiles" / ("tray-" + *id + ".json");
  json::Json doc = json::Json::object();
  doc["schemaVersion"] = 1;
  doc["agent"] = agent;
  doc["cleanupPaths"] = json::Json::array({path.string()});
  auto written = fs::write_atomic(path, json::to_pretty(doc), 0600);
  if (!written) return std::unexpected(written.error().chained());
  return path;
}

}  // namespace

std::string launcher_error(std::string_view stderr_text, int exit_code) {
  std::string_view line = stderr_text.substr(0, stderr_text.find('\n'));
  constexpr std::string_view kPrefix = "qb-launch: ";
  if (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
  if (line.empty()) return fmt::format("the launcher failed with exit status {}", exit_code);
  return std::string(line);
}

asio::awaitable<std::expected<void, std::string>> tray_launch_direct(std::string agent_id) {
  auto write = [agent_id] { return write_direct_profile(agent_id); };
  auto path = co_await rt::spawn_blocking(std::move(write));
  if (!path) co_return std::unexpected(path.error());
  std::vector<std::string> args{"--profile-path", path->string()};
  auto launched = co_await run_launcher(std::move(args));
  if (!launched) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
  co_return launched;
}

asio::awaitable<std::expected<void, std::string>> tray_launch_profile(std::string profile_id,
                                                                      std::string agent_id) {
  auto check = [profile_id, agent_id]() -> std::expected<void, std::string> {
    auto profile = profiles::load_profile(profile_id);
    if (!profile) return std::unexpected(fmt::format("profile '{}' not found", profile_id));
    if (!profiles::agent_can_use_profile(*profile, agent_id))
      return std::unexpected(fmt::format("profile '{}' cannot launch '{}'", profile_id, agent_id));
    return {};
  };
  auto checked = co_await rt::spawn_blocking(std::move(check));
  if (!checked) co_return checked;
  std::vector<std::string> args{"--profile", profile_id, "--agent", agent_id};
  co_return co_await run_launcher(std::move(args));
}

asio::awaitable<std::expected<void, std::string>> tray_launch_default() {
  struct Choice {
    std::string agent;
    std::optional<std::string> profile;
  };
  auto resolve = [] {
    namespace prefs = agents::preferences;
    const auto [settings, agent_prefs] = prefs::load_settings_with_prefs();
    Choice choice{prefs::resolve_agent_id(agent_prefs, settings), std::nullopt};
    auto profile_id = prefs::resolve_agent_profile(agent_prefs, settings, choice.agent);
    if (profile_id) {
      auto profile = profiles::load_profile(*profile_id);
      if (profile && profiles::agent_can_use_profile(*profile, choice.agent))
        choice.profile = std::move(profile_id);
    }
    return choice;
  };
  auto choice = co_await rt::spawn_blocking(std::move(resolve));
  if (choice.profile) co_return co_await tray_launch_profile(*choice.profile, choice.agent);
  co_return co_await tray_launch_direct(choice.agent);
}

}  // namespace qb::desktop::launch
