#include "desktop/shell/headless_shell.h"

namespace qb::desktop::shell {

int HeadlessShell::run_loop() {
  util::UniqueLock lock(mu_);
  ended_.wait(lock, [&]() REQUIRES(mu_) { return code_.has_value(); });
  return *code_;
}

void HeadlessShell::end_loop(int code) {
  {
    util::MutexLock lock(mu_);
    if (!code_) code_ = code;
  }
  ended_.notify_all();
}

}  // namespace qb::desktop::shell
