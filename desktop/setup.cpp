#include "desktop/setup.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <iostream>

#include "core/agents/project_files.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/fs/read.h"
#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/migration/migrate.h"
#include "core/process/registry.h"
#include "core/rt/runtime.h"
#include "core/startup/resource_dir.h"
#include "desktop/app.h"
#include "desktop/shell/headless_shell.h"
#include "desktop/shell/window_process.h"
#include "desktop/shell/window_shell.h"
#include "desktop/single_instance.h"
#include "desktop/tray.h"
#include "desktop/tray_menu.h"
#include "desktop/ui_server.h"

namespace qb::desktop {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quillbay_desktop";
// How long a second start tries to reach the running program.
constexpr auto kFocusLimit = std::chrono::seconds(5);

// The folder of the running program; the current folder when it cannot be read.
std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

// SIGINT and SIGTERM ask for the exit as the tray's Quit does; a second one ends the wait.
void watch_stop_signals(App& app, const std::shared_ptr<asio::signal_set>& signals) {
  signals->async_wait([&app, signals](const boost::system::error_code& ec, int) {
    if (ec) return;
    app.request_exit(0);
    watch_stop_signals(app, signals);
  });
}

// How long the first window process may take to make its window.
constexpr auto kWindowLimit = std::chrono::seconds(30);

// The window's links and the tray's clicks go to the application's actions, on the runtime.
shell::WindowProcessHooks window_hooks(App& app, std::uint16_t port) {
  return {
      [&app] { asio::post(app.executor(), [&app] { app.on_close_requested(); }); },
      [&app](std::string url) { rt::spawn(app.executor(), app.open_url(std::move(url))); },
      [&app, port](std::string id) {
        rt::spawn(app.executor(), tray::handle_menu_event(app, std::move(id), port));
      },
  };
}

// The windowed shell with its first window open. A later window starts on the onboarding page
// only while onboarding is still to be done.
std::expected<std::unique_ptr<shell::WindowProcessShell>, std::string> open_window_process(
    std::uint16_t port, bool onboarding, const std::string& token) {
  if (!shell::display_named()) return std::unexpected(std::string("no display is set"));
  shell::WindowProcessOptions options;
  options.trace = shell::shell_trace_on();
  options.page_url = [port, onboarding, token] {
    const bool wizard = onboarding && onboarding_needed();
    return "http://127.0.0.1:" + std::to_string(port) + (wizard ? "/qb/onboarding" : "/qb/") +
           "#token=" + token;
  };
  auto window = std::make_unique<shell::WindowProcessShell>(std::move(options));
  if (auto opened = window->open_window(kWindowLimit); !opened)
    return std::unexpected(opened.error());
  return window;
}

}  // namespace

bool onboarding_needed() {
  auto text = fs::read_file(config::settings_path());
  if (!text) return true;
  auto root = json::parse(*text);
  if (!root || !root->is_object()) return true;
  const auto* onboarded = json::find_member(*root, "onboarded");
  return !(onboarded != nullptr && onboarded->is_boolean() && onboarded->get<bool>());
}

bool wait_for_onboarding(ui::UiAssetTable ui_assets) {
  if (!onboarding_needed()) return false;
  if (ui::has_index_page(ui_assets)) return true;
  log::write(log::Level::Info, kTarget,
             "[Quillbay] no web UI installed: the daemon starts without the onboarding wizard");
  return false;
}

std::expected<void, std::string> setup(App& app, SetupInputs inputs) {
  app.manage_controller(std::make_shared<DaemonController>(
      web_dist_dir(inputs.resource_dir), inputs.context, std::move(inputs.start_options)));
  auto menu = tray::build_menu(app);
  if (!menu) return std::unexpected(menu.error());
  if (auto made = app.shell().create_tray(std::move(*menu), "Quillbay"); !made)
    return std::unexpected(made.error());
  tray::listen_for_rebuilds(app);
  rt::spawn(app.executor(), tray::watch_tunnel_changes(app));
  if (app.shell().has_main_window()) {
    if (inputs.onboarding_needed)
      app.shell().run_script("window.location.replace('/qb/onboarding')");
    app.shell().show_main_window();
  }
  return {};
}

int run_program(const ProgramOptions& options) {
  // 1. One program per data folder: a second start hands over to the first and changes nothing.
  const auto data = config::data_dir();
  auto instance = SingleInstance::acquire(data);
  if (!instance) {
    std::cerr << "[Quillbay] " << instance.error() << "\n";
    return 1;
  }
  if (!instance->has_value()) {
    if (auto sent = send_focus(data, kFocusLimit); !sent) {
      std::cerr << "[Quillbay] " << sent.error() << "\n";
    } else {
      std::cout << "[Quillbay] already running; asked it to show its window" << std::endl;
    }
    return 0;
  }
  // 2-3. Logging, then the migration; a failed migration ends the run before any write.
  startup::init_logging();
  if (auto migrated = migration::run_configuration_migration(); !migrated) {
    const std::string error = migrated.error().chained();
    log::write(log::Level::Error, kTarget, "configuration migration failed", {{"error", error}});
    std::cerr << "Quillbay configuration migration failed: " << error << "\n";
    return 0;
  }
  config::ensure_data_dirs();

  // 4. The listener, bound once for the run.
  rt::Runtime runtime;
  auto bound =
      runtime.block_on(server::web_server::Listener::bind(runtime.executor(), options.port));
  if (!bound) {
    std::cerr << "[Quillbay] " << bound.error() << "\n";
    log::write(log::Level::Error, kTarget, "[Quillbay] Daemon error: " + bound.error());
    runtime.stop();
    return 1;
  }
  std::shared_ptr<server::web_server::Listener> listener = *bound;
  // The preview pages and the dev-server proxy get origins of their own, bound beside it.
  auto previews = runtime.block_on(server::daemon::bind_preview_listeners(
      runtime.executor(), listener->port(), options.port == 0, config::load_settings()->preview));
  if (!previews) {
    std::cerr << "[Quillbay] " << previews.error() << "\n";
    log::write(log::Level::Error, kTarget, "[Quillbay] Daemon error: " + previews.error());
    runtime.block_on([](std::shared_ptr<server::web_server::Listener> l) -> asio::awaitable<void> {
      l->close();
      co_return;
    }(listener));
    runtime.stop();
    return 1;
  }
  auto close_listener = [&] {
    runtime.block_on([](std::shared_ptr<server::web_server::Listener> l,
                        server::daemon::PreviewListeners p) -> asio::awaitable<void> {
      l->close();
      server::daemon::close_preview_listeners(p);
      co_return;
    }(listener, *previews));
  };

  // 5-6. The run's context, its tokens in auth.json.
  auto tunnels =
      std::make_shared<tunnels::TunnelManager>(tunnels::TunnelManager::start(runtime.executor()));
  auto context = server::daemon::DaemonContext::create(listener, tunnels, *previews);
  if (!context) {
    std::cerr << "[Quillbay] " << context.error() << "\n";
    close_listener();
    runtime.stop();
    return 1;
  }
  if (auto written = (*context)->write_auth_file(); !written)
    log::write(log::Level::Info, kTarget,
               "[Quillbay] Failed to persist auth tokens: " + written.error());
  const bool needed = wait_for_onboarding(options.ui_assets);

  // 7. The shell (the window and the tray, or none when headless or without a display), the
  // application with its state, the window's endpoints, the single-instance hand-over.
  const std::uint16_t port = listener->port();
  const std::string page =
      "http://127.0.0.1:" + std::to_string(port) + (needed ? "/qb/onboarding" : "/qb/");
  std::unique_ptr<shell::Shell> shell;
  shell::WindowProcessShell* window = nullptr;
  if (!options.headless) {
    auto opened = open_window_process(port, needed, *(*context)->token);
    if (opened) {
      window = opened->get();
      shell = std::move(*opened);
    } else {
      log::write(log::Level::Info, kTarget,
                 "[Quillbay] running without a window: " + opened.error());
    }
  }
  if (!shell) shell = std::make_unique<shell::HeadlessShell>();
  App app(*shell, runtime.executor());
  if (window != nullptr) window->set_hooks(window_hooks(app, port));
  app.manage_tunnels(tunnels);
  app.manage_onboarding(std::make_shared<OnboardingGate>(), needed);
  listener->serve_always(std::string(ui::kUiPrefix),
                         ui::make_ui_router(app, *(*context)->token, port));
  if (ui::has_index_page(options.ui_assets))
    listener->serve_always_if(
        ui::is_ui_page_path,
        ui::make_ui_page_router(options.ui_assets, port, options.ui_release_origin));
  if (auto listening =
          (*instance)->listen(runtime.executor(), [&app] { app.single_instance_callback(); });
      !listening)
    log::write(log::Level::Warn, kTarget, "[Quillbay] " + listening.error());
  auto signals = std::make_shared<asio::signal_set>(runtime.executor(), SIGINT, SIGTERM);
  watch_stop_signals(app, signals);

  // 8. The set-up step and the daemon task.
  // The daemon serves the UI the program carries (also on the preview pages).
  server::daemon::StartOptions start;
  start.web_ui = ui::make_web_ui_files(options.ui_assets, port, options.ui_release_origin);
  if (auto set = setup(app, SetupInputs{program_dir(), *context, needed, std::move(start)}); !set) {
    std::cerr << "Failed to setup app: " << set.error() << "\n";
    close_listener();
    runtime.block_on((*instance)->close());
    runtime.stop();
    return 1;
  }
  auto daemon_task = rt::spawn(runtime.executor(), wait_for_onboarding_then_start(app, needed));
  if (!needed) (void)runtime.block_on(daemon_task.join());
  // The page's address; the token only for a terminal (a log or a pipe keeps no secret).
  std::string address = page;
  if (::isatty(STDOUT_FILENO) == 1) address += "#token=" + *(*context)->token;
  std::cout << "[Quillbay] Quillbay is running at " << address << std::endl;

  // 9. The event loop, until an exit request passes.
  const int code = shell->run_loop();

  // 10. The end of the loop: nothing this program started outlives it.
  runtime.block_on([](std::shared_ptr<asio::signal_set> s) -> asio::awaitable<void> {
    boost::system::error_code ignored;
    s->cancel(ignored);
    co_return;
  }(signals));
  close_listener();
  runtime.block_on((*instance)->close());
  process::ChildRegistry::global()->kill_all();
  agents::project_files::sweep(true);
  runtime.stop();
  std::cout << "[Quillbay] stopped" << std::endl;
  return code;
}

}  // namespace qb::desktop
