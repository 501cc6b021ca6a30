/*
 * Holds the desktop application's shared parts and runs its start and exit sequences. The tunnels,
 * onboarding state, controller, listeners and URL opener sit behind mu_; accessors hand out
 * copies, so callers work on them after the lock is released. At start the daemon may first wait
 * for the onboarding gate. At exit request_exit starts a task that stops the daemon and then calls
 * request_exit again to end the loop.
 */
#include "desktop/app.h"
#include "desktop/service_commands.h"

#include "core/log/log.h"
#include "core/rt/task.h"

namespace qb::desktop {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quillbay_desktop";
constexpr std::size_t kEventCapacity = 64;

}  // namespace

void OnboardingGate::signal() const {
  sender_.send(true);
}

asio::awaitable<void> OnboardingGate::wait() const {
  // Each waiter uses its own copy of the receiver, so waiting does not alter the shared one. The
  // value is tested before the first suspension, so a signal sent earlier ends the wait at once.
  // The wait also ends when changed() reports false, so returning does not prove that the gate was
  // signalled.
  auto receiver = receiver_;
  while (!receiver.borrow_and_update()) {
    if (!co_await receiver.changed()) co_return;
  }
}

App::App(shell::Shell& shell, asio::any_io_executor ex)
    : shell_(shell),
      ex_(std::move(ex)),
      opener_([](std::string url) { return process::env::browser::open_url(std::move(url)); }),
      events_(rt::broadcast_channel<AppEvent>(kEventCapacity).first) {}

void App::manage_tunnels(std::shared_ptr<tunnels::TunnelManager> tunnels) {
  util::MutexLock lock(mu_);
  // The first manager stays; later calls change nothing. manage_onboarding and manage_controller
  // follow the same rule.
  if (!tunnels_) tunnels_ = std::move(tunnels);
}

std::shared_ptr<tunnels::TunnelManager> App::tunnels() const {
  util::MutexLock lock(mu_);
  return tunnels_;
}

void App::manage_onboarding(std::shared_ptr<OnboardingGate> gate, bool active) {
  util::MutexLock lock(mu_);
  if (!gate_) gate_ = std::move(gate);
  // The flag is a shared atomic so that holders of the pointer can read and change it without mu_.
  if (!onboarding_active_) onboarding_active_ = std::make_shared<std::atomic<bool>>(active);
}

std::shared_ptr<OnboardingGate> App::onboarding_gate() const {
  util::MutexLock lock(mu_);
  return gate_;
}

std::shared_ptr<std::atomic<bool>> App::onboarding_active() const {
  util::MutexLock lock(mu_);
  return onboarding_active_;
}

void App::manage_controller(std::shared_ptr<DaemonController> controller) {
  util::MutexLock lock(mu_);
  if (!controller_) controller_ = std::move(controller);
}

std::shared_ptr<DaemonController> App::controller() const {
  util::MutexLock lock(mu_);
  return controller_;
}

void App::listen(std::string name, std::function<void()> listener) {
  util::MutexLock lock(mu_);
  // Adds to the listeners of that name and does not replace them.
  listeners_.emplace(std::move(name), std::move(listener));
}

// Listeners are copied under the lock and run without it, so a listener may itself call App
// methods that take mu_. One added during an emit is first called by the next emit. Listeners get
// no payload and finish before the event is broadcast.
void App::emit(const std::string& name, json::Json payload) {
  std::vector<std::function<void()>> matching;
  {
    util::MutexLock lock(mu_);
    const auto [first, last] = listeners_.equal_range(name);
    for (auto it = first; it != last; ++it) matching.push_back(it->second);
  }
  for (const auto& listener : matching) listener();
  (void)events_.send(AppEvent{name, std::move(payload)});
}

void App::set_url_opener(process::env::browser::UrlOpener opener) {
  util::MutexLock lock(mu_);
  opener_ = std::move(opener);
}

asio::awaitable<std::expected<void, process::env::browser::OpenFailure>> App::open_url(
    std::string url) const {
  process::env::browser::UrlOpener opener;
  {
    util::MutexLock lock(mu_);
    // Copied so that mu_ is not held across the co_await. A later set_url_opener affects only
    // later calls.
    opener = opener_;
  }
  co_return co_await opener(std::move(url));
}

// The restart code ends the loop at once, without stopping the daemon here. Otherwise the first
// call only spawns the stop task, and any later call ends the loop. With no code given, the task
// gets 0 and calls request_exit(0), which finds exit_once_ set and reaches end_loop(0).
void App::request_exit(std::optional<int> code) {
  if (code && *code == kRestartExitCode) {
    shell_.end_loop(*code);
    return;
  }
  if (!exit_once_.exchange(true)) {
    rt::spawn(ex_, stop_daemon_before_exit(*this, code.value_or(0)));
    return;
  }
  shell_.end_loop(code.value_or(0));
}

void App::single_instance_callback() {
  log::write(log::Level::Info, kTarget,
             "[Quillbay] \u26a0\ufe0f  Another instance tried to start, focusing existing window");
  if (shell_.has_main_window()) shell_.show_main_window();
}

void App::on_close_requested() {
  // Closing only hides the window and the application keeps running; a second launch brings the
  // window back through single_instance_callback.
  shell_.hide_main_window();
}

// app is held by reference across suspensions and must outlive the task. Without a gate the start
// goes ahead unwaited. The active flag is cleared before the daemon starts, and a failed start is
// logged, not returned.
asio::awaitable<void> wait_for_onboarding_then_start(App& app, bool onboarding_needed) {
  if (onboarding_needed) {
    log::write(log::Level::Info, kTarget, "[Quillbay] Waiting for onboarding to complete\u2026");
    if (auto gate = app.onboarding_gate()) co_await gate->wait();
    log::write(log::Level::Info, kTarget, "[Quillbay] Onboarding complete, starting daemon\u2026");
    if (auto active = app.onboarding_active()) active->store(false);
  }
  auto controller = app.controller();
  // Preset to the missing-controller error, which stays unless a controller exists to give its own
  // result.
  std::expected<void, std::string> started = std::unexpected(std::string(kControllerMissing));
  if (controller) started = co_await controller->start();
  if (!started)
    log::write(log::Level::Info, kTarget, "[Quillbay] Daemon error: " + started.error());
}

asio::awaitable<void> stop_daemon_before_exit(App& app, int code) {
  if (auto controller = app.controller()) {
    co_await controller->stop();
    log::write(log::Level::Info, kTarget, "[Quillbay] Daemon stopped before exit");
  } else {
    log::write(log::Level::Warn, kTarget,
               std::string("[Quillbay] failed to stop daemon before exit: ") +
                   std::string(kControllerMissing));
  }
  // Runs with or without a controller, so a missing one cannot block the exit. This is the second
  // request_exit call, the one that ends the loop.
  app.request_exit(code);
}

asio::awaitable<std::expected<void, std::string>> restart_daemon(const App& app) {
  // restart_services gets a raw pointer, null when no controller is set. The local shared_ptr
  // keeps the controller alive until the restart is done.
  auto controller = app.controller();
  auto restarted = co_await restart_services(controller.get());
  if (!restarted) co_return std::unexpected(std::move(restarted.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace qb::desktop
