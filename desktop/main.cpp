// quillbay_desktop: the desktop program. Until it has a window it runs the daemon alone: it binds
// the local web server's port once, starts the daemon's services on it, prints the address a
// local user opens, and on SIGINT or SIGTERM stops the services in order and exits with no child
// left behind.

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/log/log.h"
#include "core/migration/migrate.h"
#include "core/process/registry.h"
#include "core/rt/runtime.h"
#include "core/startup/resource_dir.h"
#include "core/tunnels/manager.h"
#include "desktop/controller.h"
#include "server/daemon/daemon.h"
#include "server/web_server/listener.h"

namespace {

constexpr std::string_view kTarget = "quillbay_desktop";
constexpr std::uint16_t kDefaultPort = 12358;

// The folder of the running program; the current folder when it cannot be read.
std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

// The signals that stop the program, blocked in every thread so that only sigwait takes them.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int run(std::uint16_t port, bool headless) {
  namespace daemon = qb::server::daemon;
  qb::startup::init_logging();
  if (auto migrated = qb::migration::run_configuration_migration(); !migrated)
    qb::log::write(qb::log::Level::Warn, kTarget, "configuration migration failed",
                   {{"error", migrated.error().chained()}});
  qb::config::ensure_data_dirs();

  qb::rt::Runtime runtime;
  auto bound = runtime.block_on(qb::server::web_server::Listener::bind(runtime.executor(), port));
  if (!bound) {
    std::cerr << "[Quillbay] " << bound.error() << "\n";
    qb::log::write(qb::log::Level::Error, kTarget, "[Quillbay] Daemon error: " + bound.error());
    runtime.stop();
    return 1;
  }
  std::shared_ptr<qb::server::web_server::Listener> listener = *bound;
  // The preview pages and the dev-server proxy get origins of their own, bound beside it.
  auto previews = runtime.block_on(daemon::bind_preview_listeners(
      runtime.executor(), listener->port(), port == 0, qb::config::load_settings()->preview));
  if (!previews) {
    std::cerr << "[Quillbay] " << previews.error() << "\n";
    qb::log::write(qb::log::Level::Error, kTarget, "[Quillbay] Daemon error: " + previews.error());
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
      listener->close();
      co_return;
    }());
    runtime.stop();
    return 1;
  }
  auto tunnels = std::make_shared<qb::tunnels::TunnelManager>(
      qb::tunnels::TunnelManager::start(runtime.executor()));
  auto context = daemon::DaemonContext::create(listener, tunnels, *previews);
  if (!context) {
    std::cerr << "[Quillbay] " << context.error() << "\n";
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
      listener->close();
      daemon::close_preview_listeners(*previews);
      co_return;
    }());
    runtime.stop();
    return 1;
  }
  if (auto written = (*context)->write_auth_file(); !written)
    qb::log::write(qb::log::Level::Warn, kTarget,
                   "[Quillbay] Failed to persist auth tokens: " + written.error());

  qb::desktop::DaemonController controller(qb::desktop::web_dist_dir(program_dir()), *context);
  qb::log::write(qb::log::Level::Info, kTarget,
                 headless ? "[Quillbay] headless: running the daemon without a window"
                          : "[Quillbay] no window yet: running the daemon alone");
  int code = 0;
  if (auto started = runtime.block_on(controller.start()); !started) {
    std::cerr << "[Quillbay] Daemon error: " << started.error() << "\n";
    qb::log::write(qb::log::Level::Error, kTarget, "[Quillbay] Daemon error: " + started.error());
    code = 1;
  } else {
    std::cout << "[Quillbay] Quillbay is running at http://127.0.0.1:" << listener->port() << "/qb/"
              << std::endl;
    const sigset_t signals = stop_signals();
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    qb::log::write(qb::log::Level::Info, kTarget, "[Quillbay] stopping the daemon",
                   {{"signal", std::to_string(signal)}});
  }
  runtime.block_on(controller.stop());
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    listener->close();
    daemon::close_preview_listeners(*previews);
    co_return;
  }());
  // Whatever is still registered (nothing after a complete stop) does not outlive the program.
  qb::process::ChildRegistry::global()->kill_all();
  runtime.stop();
  std::cout << "[Quillbay] stopped" << std::endl;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask (children get it reset).
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App app{"Quillbay desktop: runs the local daemon for AI coding agents"};
  bool headless = false;
  std::uint16_t port = kDefaultPort;
  app.add_flag("--headless", headless, "Run the daemon without a window");
  app.add_option("--port", port, "Port of the local web server on 127.0.0.1 (0 picks a free one)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.footer(
      "The data folder is QUILLBAY_DATA_DIR when set, else the program's folder in your home.");
  CLI11_PARSE(app, argc, argv);
  return run(port, headless);
}
