/*
 * Issues, checks and revokes random session values held in one vector in order of issue. insert
 * appends at the back, so the front is the oldest entry and the one dropped when the list is full.
 * mu_ guards the vector, and the random value is drawn before the lock is taken, so a slow source
 * does not hold up other callers.
 */
#include "core/auth/pair/owner_sessions.h"

#include <algorithm>

#include "core/auth/auth.h"
#include "core/util/constant_time.h"

namespace qb::auth::pair {

std::optional<std::string> OwnerSessions::insert(std::string key) {
  auto value = new_token();
  if (!value) return std::nullopt;
  util::MutexLock lock(mu_);
  if (entries_.size() >= kMaxOwnerSessions) entries_.erase(entries_.begin());
  entries_.push_back({std::move(key), *value});
  return std::move(*value);
}

std::optional<std::string> OwnerSessions::issue_for(std::string_view key) {
  {
    util::MutexLock lock(mu_);
    const auto found = std::ranges::find(entries_, key, &Entry::key);
    // Values issued without a key are stored with an empty one, so an empty key must not match
    // them.
    if (!key.empty() && found != entries_.end()) return found->value;
  }
  return insert(std::string(key));
}

std::optional<std::string> OwnerSessions::issue() {
  return insert({});
}

bool OwnerSessions::valid(std::string_view value) const {
  util::MutexLock lock(mu_);
  bool found = false;
  // Every entry is compared, so the time does not tell which one matched.
  for (const auto& entry : entries_) found |= util::constant_time_eq(entry.value, value);
  return found;
}

bool OwnerSessions::revoke(std::string_view value) {
  util::MutexLock lock(mu_);
  return std::erase_if(entries_, [value](const Entry& entry) {
           return util::constant_time_eq(entry.value, value);
         }) > 0;
}

void OwnerSessions::revoke_all() {
  util::MutexLock lock(mu_);
  entries_.clear();
}

OwnerSessions& owner_sessions() {
  static OwnerSessions sessions;
  return sessions;
}

}  // namespace qb::auth::pair
