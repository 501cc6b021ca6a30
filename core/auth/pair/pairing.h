#pragma once
// Pairing of remote devices: a device asks for a short code, the user sends "/pair <code>" in a
// chat channel, and the device's pairing session is then verified. Everything lives in memory for
// the life of the process; nothing is written to disk or logged.
//
// The store is synchronous and short: one lock over the session table and one over the log of
// channel attempts (table lock before attempt-log lock). No caller waits while holding either.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/mutex.h"

namespace qb::auth::pair {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kSessionLifetime{60};
inline constexpr std::size_t kMaxSessions = 64;
// Channel attempts: at most this many within the window; further ones are refused unlooked.
inline constexpr std::size_t kMaxAttempts = 30;
inline constexpr std::chrono::seconds kAttemptWindow{60};

enum class PairingStatus : std::uint8_t { Pending, Verified, Expired };

struct PairingSession {
  std::string code;  // exactly 6 decimal digits
  Clock::time_point expires_at;
  PairingStatus status = PairingStatus::Pending;
};

struct StartedSession {
  std::string session_id;
  std::string code;
};

class PairingStore {
 public:
  // `now` is read once per operation; `draw` gives a uniform number in [0, 999999] (the secure
  // random source unless a test gives its own).
  explicit PairingStore(std::function<Clock::time_point()> now = Clock::now,
                        std::function<std::optional<std::uint32_t>()> draw = {});

  // A new pending session and its code; none while kMaxSessions remain after the purge or when
  // the random source fails.
  std::optional<StartedSession> start_session() EXCLUDES(table_mu_);
  // Pending or verified; Expired for an expired, purged or never issued id.
  PairingStatus session_status(std::string_view session_id) EXCLUDES(table_mu_);
  // Verifies the pending session whose code equals `typed` (trimmed of Unicode white space, no
  // other normalisation). False for no such session, a used code, and without looking while
  // kMaxAttempts attempts lie within kAttemptWindow. A success clears the attempt log.
  bool complete_from_channel(std::string_view typed) EXCLUDES(table_mu_, attempts_mu_);

 private:
  void purge_expired(Clock::time_point now) REQUIRES(table_mu_);

  std::function<Clock::time_point()> now_;
  std::function<std::optional<std::uint32_t>()> draw_;
  util::Mutex table_mu_ ACQUIRED_BEFORE(attempts_mu_);
  std::map<std::string, PairingSession> sessions_ GUARDED_BY(table_mu_);  // by session id
  util::Mutex attempts_mu_;
  std::deque<Clock::time_point> attempts_ GUARDED_BY(attempts_mu_);  // oldest first
};

// The process-wide store, made at first use and kept until the process ends.
PairingStore& global();

// The operations of the process-wide store.
std::optional<StartedSession> start_session();
PairingStatus session_status(std::string_view session_id);
bool complete_from_channel(std::string_view typed);

}  // namespace qb::auth::pair
