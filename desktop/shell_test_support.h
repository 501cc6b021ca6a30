/*
 * Records the calls made to a shell, so that a test can compare them in order afterwards. Code
 * under test calls the Shell methods, perhaps on other threads, while the test reads copies of the
 * records under the same mutex. Ends of the loop are kept in a list, and waiting looks at that
 * list, so an end that comes before the wait is not missed.
 */
#pragma once

// A shell for tests: it has a main window and a tray icon whose calls it records, and its loop's
// end is awaited with a deadline.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/shell.h"

namespace qb::desktop::testing {

class RecordingShell final : public shell::Shell {
 public:
  bool has_main_window() const override { return window_; }
  void show_main_window() override { record("show"); }
  void hide_main_window() override { record("hide"); }
  void run_script(std::string_view script) override { record("script:" + std::string(script)); }
  std::expected<void, std::string> create_tray(shell::Menu menu, std::string tooltip) override {
    std::lock_guard lock(mu_);
    tray_ = true;
    tooltip_ = std::move(tooltip);
    // The menu given at creation comes first in the list; those from set_tray_menu follow it.
    menus_.push_back(std::move(menu));
    return {};
  }
  bool has_tray() const override {
    std::lock_guard lock(mu_);
    return tray_;
  }
  std::expected<void, std::string> set_tray_menu(shell::Menu menu) override {
    std::lock_guard lock(mu_);
    menus_.push_back(std::move(menu));
    return {};
  }
  // Answers -1 when no end comes within 30 seconds, so a test cannot hang here.
  int run_loop() override { return wait_end(std::chrono::seconds(30)).value_or(-1); }
  void end_loop(int code) override {
    std::lock_guard lock(mu_);
    ends_.push_back(code);
    ended_.notify_all();
  }

  // The first end of the loop, waited for at most `limit`.
  std::optional<int> wait_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!ended_.wait_for(lock, limit, [&] { return !ends_.empty(); })) return std::nullopt;
    // The end is read, not removed: after end_loop(3) and end_loop(5) every wait answers 3.
    return ends_.front();
  }
  std::vector<int> ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<shell::Menu> menus() const {
    std::lock_guard lock(mu_);
    return menus_;
  }
  std::string tooltip() const {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  // Written without the mutex, so call it before other threads use the shell.
  void without_window() { window_ = false; }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::condition_variable ended_;
  bool window_ = true;
  bool tray_ = false;
  std::string tooltip_;
  std::vector<std::string> calls_;
  std::vector<shell::Menu> menus_;
  std::vector<int> ends_;
};

}  // namespace qb::desktop::testing
