/*
 * Runs the launch procedures of desktop/profiles for the tray. Each coroutine packs its call into
 * a lambda and awaits it on a blocking worker, so the runtime is not held up while a launch runs;
 * the result or error comes back unchanged.
 */
#include "desktop/launch.h"

#include "core/rt/blocking.h"
#include "desktop/profiles/launch.h"

namespace qb::desktop::launch {

namespace asio = boost::asio;

std::string launcher_error(std::string_view stderr_text, int exit_code) {
  return profiles::launcher_error(stderr_text, exit_code);
}

asio::awaitable<std::expected<void, std::string>> tray_launch_direct(std::string agent_id) {
  // The id is captured by value, so the closure handed to the worker owns its copy.
  auto run = [agent_id] { return profiles::launch_agent(agent_id, std::nullopt); };
  co_return co_await rt::spawn_blocking(std::move(run));
}

asio::awaitable<std::expected<void, std::string>> tray_launch_profile(std::string profile_id,
                                                                      std::string agent_id) {
  auto run = [profile_id, agent_id] {
    return profiles::launch_profile(profile_id, agent_id, std::nullopt);
  };
  co_return co_await rt::spawn_blocking(std::move(run));
}

asio::awaitable<std::expected<void, std::string>> tray_launch_default() {
  auto run = [] { return profiles::launch_default(); };
  co_return co_await rt::spawn_blocking(std::move(run));
}

}  // namespace qb::desktop::launch
