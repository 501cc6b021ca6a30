/*
 * Keeps one shared run handle behind a mutex and signals cancellation through the atomic flag
 * inside it, so whoever shares the handle can see the request without taking the lock.
 */
#include "core/startkit/runs.h"

#include <utility>

#include "core/text/unicode.h"
#include "core/util/uuid.h"

namespace qb::startkit {

void RunRegistry::replace(std::shared_ptr<RunHandle> run) {
  // The old handle leaves the slot under the lock, but its flag is raised after release. Passing
  // the handle that is already current would raise its own flag.
  std::shared_ptr<RunHandle> older;
  {
    util::MutexLock lock(mu_);
    older = std::exchange(current_, std::move(run));
  }
  if (older) older->cancel->store(true);
}

bool RunRegistry::cancel() {
  util::MutexLock lock(mu_);
  if (!current_) return false;
  current_->cancel->store(true);
  return true;
}

bool RunRegistry::is_current(std::string_view run_id) const {
  util::MutexLock lock(mu_);
  return current_ && current_->run_id == run_id;
}

bool RunRegistry::finish(std::string_view run_id) {
  util::MutexLock lock(mu_);
  if (!current_ || current_->run_id != run_id) return false;
  current_.reset();
  return true;
}

std::expected<std::string, std::string> resolve_run_id(std::optional<std::string_view> run_id) {
  if (run_id) {
    const std::string_view trimmed = text::trim_unicode_whitespace(*run_id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto fresh = util::uuid_v4_hyphenated();
  if (!fresh) return std::unexpected("generating a run id: " + fresh.error().message());
  return std::move(*fresh);
}

}  // namespace qb::startkit
