#pragma once

// The install run registry: at most one install run is current. A newer start replaces the
// current run (and raises its cancel flag); only the run whose id is in the slot may send its
// completion, and it empties the slot as it does so.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/mutex.h"

namespace qb::startkit {

struct RunHandle {
  std::string run_id;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

class RunRegistry {
 public:
  // Makes `run` current; a run it replaces has its cancel flag raised.
  void replace(std::shared_ptr<RunHandle> run) EXCLUDES(mu_);
  // Raises the current run's cancel flag (it stays current). False when there is none.
  bool cancel() EXCLUDES(mu_);
  // Whether the slot holds a run with this id (compared as text).
  bool is_current(std::string_view run_id) const EXCLUDES(mu_);
  // Empties the slot when it holds a run with this id, and says so.
  bool finish(std::string_view run_id) EXCLUDES(mu_);

 private:
  mutable util::Mutex mu_;
  std::shared_ptr<RunHandle> current_ GUARDED_BY(mu_);
};

// The window's run id trimmed of white space when that leaves text, else a new random UUID
// (version 4, 36 characters, lower case). The error is the random source's failure.
std::expected<std::string, std::string> resolve_run_id(std::optional<std::string_view> run_id);

}  // namespace qb::startkit
