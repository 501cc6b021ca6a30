#pragma once

// The shell of a run without a window or tray: its loop waits for the end of the run.

#include <condition_variable>
#include <optional>

#include "core/util/mutex.h"
#include "desktop/shell/shell.h"

namespace qb::desktop::shell {

class HeadlessShell final : public Shell {
 public:
  bool has_main_window() const override { return false; }
  void show_main_window() override {}
  void hide_main_window() override {}
  void run_script(std::string_view) override {}
  std::expected<void, std::string> create_tray(Menu, std::string) override { return {}; }
  bool has_tray() const override { return false; }
  std::expected<void, std::string> set_tray_menu(Menu) override { return {}; }

  int run_loop() override EXCLUDES(mu_);
  void end_loop(int code) override EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  std::condition_variable_any ended_;
  std::optional<int> code_ GUARDED_BY(mu_);
};

}  // namespace qb::desktop::shell
