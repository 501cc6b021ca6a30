#pragma once

// The desktop application: the shell it runs in, its managed state (the tunnel manager, the
// onboarding gate and flag, the daemon controller), its named events, and the exit handling that
// stops the daemon before the program ends. One App per run; UI commands, tray actions and the
// program's tasks reach everything through it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/process/env/browser.h"
#include "core/rt/broadcast.h"
#include "core/rt/watch.h"
#include "core/tunnels/manager.h"
#include "core/util/mutex.h"
#include "desktop/commands/command.h"
#include "desktop/controller.h"
#include "desktop/shell/shell.h"

namespace qb::desktop {

// The exit code with which the program restarts itself: the daemon is not stopped first.
inline constexpr int kRestartExitCode = 2147483647;

// The text of a missing daemon controller.
inline constexpr std::string_view kControllerMissing = "daemon controller state is missing";

// A notification that keeps at most one pending signal: a signal given while nobody waits ends
// the next wait at once.
class OnboardingGate {
 public:
  OnboardingGate() : OnboardingGate(rt::watch_channel(false)) {}
  void signal() const;
  boost::asio::awaitable<void> wait() const;

 private:
  explicit OnboardingGate(std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> channel)
      : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

  rt::WatchSender<bool> sender_;
  rt::WatchReceiver<bool> receiver_;
};

// An application event: its name and payload, as the window's event socket carries it.
struct AppEvent {
  std::string name;
  json::Json payload;
};

// The host of the window's commands.
class App final : public commands::Host {
 public:
  App(shell::Shell& shell, boost::asio::any_io_executor ex);

  shell::Shell& shell() const { return shell_; }
  const boost::asio::any_io_executor& executor() const override { return ex_; }

  // Managed state. Each lookup answers null when the object was never registered.
  void manage_tunnels(std::shared_ptr<tunnels::TunnelManager> tunnels) EXCLUDES(mu_);
  std::shared_ptr<tunnels::TunnelManager> tunnels() const EXCLUDES(mu_);
  void manage_onboarding(std::shared_ptr<OnboardingGate> gate, bool active) EXCLUDES(mu_);
  std::shared_ptr<OnboardingGate> onboarding_gate() const EXCLUDES(mu_);
  std::shared_ptr<std::atomic<bool>> onboarding_active() const EXCLUDES(mu_);
  // Registers the controller unless one is registered already (the first one stays).
  void manage_controller(std::shared_ptr<DaemonController> controller) EXCLUDES(mu_);
  std::shared_ptr<DaemonController> controller() const EXCLUDES(mu_);

  // Events by name: listeners run on the emitting thread; every event also goes to the
  // subscribers of events() (the window's event socket).
  void listen(std::string name, std::function<void()> listener) EXCLUDES(mu_);
  void emit(const std::string& name, json::Json payload = nullptr) EXCLUDES(mu_) override;
  rt::BroadcastReceiver<AppEvent> events() const { return events_.subscribe(); }

  // How URLs open with the system (xdg-open); tests capture them.
  void set_url_opener(process::env::browser::UrlOpener opener) EXCLUDES(mu_);
  boost::asio::awaitable<std::expected<void, process::env::browser::OpenFailure>> open_url(
      std::string url) const EXCLUDES(mu_);

  // An exit request. The restart code passes at once. Otherwise the first request is held back:
  // a task stops the daemon and then requests the exit again with the same code (0 when none),
  // which passes. Any thread.
  void request_exit(std::optional<int> code);

  // Another start of the program asked for the window: it is shown and focused.
  void single_instance_callback();
  // A close request of the main window hides it; the program keeps running.
  void on_close_requested();

 private:
  shell::Shell& shell_;
  boost::asio::any_io_executor ex_;
  mutable util::Mutex mu_;
  std::shared_ptr<tunnels::TunnelManager> tunnels_ GUARDED_BY(mu_);
  std::shared_ptr<OnboardingGate> gate_ GUARDED_BY(mu_);
  std::shared_ptr<std::atomic<bool>> onboarding_active_ GUARDED_BY(mu_);
  std::shared_ptr<DaemonController> controller_ GUARDED_BY(mu_);
  std::multimap<std::string, std::function<void()>, std::less<>> listeners_ GUARDED_BY(mu_);
  process::env::browser::UrlOpener opener_ GUARDED_BY(mu_);
  rt::BroadcastSender<AppEvent> events_;
  std::atomic<bool> exit_once_{false};
};

// The daemon task: waits for the onboarding gate when onboarding is needed, then starts the
// daemon; a failure is logged ("[Quillbay] Daemon error: ") and not retried.
boost::asio::awaitable<void> wait_for_onboarding_then_start(App& app, bool onboarding_needed);

// Stops the daemon and requests the exit again with `code`.
boost::asio::awaitable<void> stop_daemon_before_exit(App& app, int code);

// Stops the daemon, then starts it again; fails with kControllerMissing when no controller is
// registered, else only when the start fails.
boost::asio::awaitable<std::expected<void, std::string>> restart_daemon(const App& app);

}  // namespace qb::desktop
