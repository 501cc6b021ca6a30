#pragma once
// Owner sessions: the random values that a paired device's owner cookie carries in place of any
// token. Each value is 64 lower-case hexadecimal digits from the secure random source, kept in
// memory for the life of the process until it is revoked; presented values are compared in
// constant time. At most kMaxOwnerSessions are kept: issuing one more forgets the oldest.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/mutex.h"

namespace qb::auth::pair {

inline constexpr std::size_t kMaxOwnerSessions = 256;

class OwnerSessions {
 public:
  // The value issued for `key` (a pairing session id), issued now when the key has none, so that
  // every poll of one pairing gets the same value. None when the random source fails.
  std::optional<std::string> issue_for(std::string_view key) EXCLUDES(mu_);
  // A value of its own (no key). None when the random source fails.
  std::optional<std::string> issue();
  // Whether `value` is a live owner session.
  bool valid(std::string_view value) const EXCLUDES(mu_);
  // Forgets `value`; true when it was live.
  bool revoke(std::string_view value) EXCLUDES(mu_);
  void revoke_all() EXCLUDES(mu_);

 private:
  struct Entry {
    std::string key;  // empty for values issued without one
    std::string value;
  };
  std::optional<std::string> insert(std::string key) EXCLUDES(mu_);

  mutable util::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);  // oldest first
};

// The process-wide owner sessions.
OwnerSessions& owner_sessions();

}  // namespace qb::auth::pair
