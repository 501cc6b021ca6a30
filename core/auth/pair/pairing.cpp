/*
 * Pairs a waiting session with a short code that is typed into a channel. start_session creates a
 * pending session with an id and a six-digit code, complete_from_channel verifies the pending
 * session that has the typed code, and session_status lets a caller poll by id. Expired sessions
 * are purged during these calls, not by a timer. table_mu_ guards the sessions and attempts_mu_
 * the recent attempts; where both are held, table_mu_ is taken first. The free functions share one
 * process-wide store.
 */
#include "core/auth/pair/pairing.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/platform/files.h"
#include "core/text/unicode.h"
#include "core/util/uuid.h"

namespace qb::auth::pair {

namespace {

constexpr std::uint32_t kCodeSpace = 1'000'000;

// A uniform number below kCodeSpace from the secure random source: 32-bit draws above the
// largest multiple of kCodeSpace are drawn again, so no code is likelier than another.
std::optional<std::uint32_t> secure_draw() {
  // This comes to 4294000000, so each code is given by exactly 4294 of the accepted draws.
  constexpr std::uint32_t limit = UINT32_MAX - (UINT32_MAX % kCodeSpace);
  for (;;) {
    std::array<std::uint8_t, 4> bytes{};
    if (!platform::secure_random_bytes(bytes)) return std::nullopt;
    const std::uint32_t value = std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
                                (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
    if (value < limit) return value % kCodeSpace;
  }
}

}  // namespace

PairingStore::PairingStore(std::function<Clock::time_point()> now,
                           std::function<std::optional<std::uint32_t>()> draw)
    : now_(std::move(now)), draw_(draw ? std::move(draw) : secure_draw) {}

void PairingStore::purge_expired(Clock::time_point now) {
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

std::optional<StartedSession> PairingStore::start_session() {
  auto id = util::uuid_v4_hyphenated();
  if (!id) return std::nullopt;
  util::MutexLock lock(table_mu_);
  const auto now = now_();
  // Purging before the size check keeps expired sessions from using up the capacity or holding on
  // to their codes.
  purge_expired(now);
  if (sessions_.size() >= kMaxSessions) return std::nullopt;
  const auto base = draw_();
  if (!base) return std::nullopt;
  // Tries the codes that follow the drawn one until one is free, wrapping at the end: after 999999
  // comes 000000.
  for (std::uint32_t k = 0;; ++k) {
    std::string code = fmt::format("{:06}", (*base + k) % kCodeSpace);
    const bool taken = std::ranges::any_of(
        sessions_, [&code](const auto& entry) { return entry.second.code == code; });
    if (taken) continue;
    sessions_[*id] = PairingSession{code, now + kSessionLifetime, PairingStatus::Pending};
    return StartedSession{std::move(*id), std::move(code)};
  }
}

PairingStatus PairingStore::session_status(std::string_view session_id) {
  util::MutexLock lock(table_mu_);
  purge_expired(now_());
  const auto found = sessions_.find(std::string(session_id));
  // An unknown id gets the same answer as an expired one, because the purge has already removed
  // the latter.
  return found == sessions_.end() ? PairingStatus::Expired : found->second.status;
}

bool PairingStore::complete_from_channel(std::string_view typed) {
  const std::string_view code = text::trim_unicode_whitespace(typed);
  const auto now = now_();
  {
    util::MutexLock lock(attempts_mu_);
    while (!attempts_.empty() && now - attempts_.front() >= kAttemptWindow) attempts_.pop_front();
    if (attempts_.size() >= kMaxAttempts) return false;
    // A try is counted before its code is looked at, so wrong codes use up the window; a success
    // clears the list.
    attempts_.push_back(now);
  }
  // The inner block has released attempts_mu_ by now, which the success path needs, since it takes
  // that lock again under this one.
  util::MutexLock table(table_mu_);
  purge_expired(now);
  for (auto& [id, session] : sessions_) {
    if (session.status != PairingStatus::Pending || session.code != code) continue;
    session.status = PairingStatus::Verified;
    util::MutexLock attempts(attempts_mu_);
    attempts_.clear();
    return true;
  }
  return false;
}

PairingStore& global() {
  static PairingStore store;
  return store;
}

std::optional<StartedSession> start_session() {
  return global().start_session();
}
PairingStatus session_status(std::string_view session_id) {
  return global().session_status(session_id);
}
bool complete_from_channel(std::string_view typed) {
  return global().complete_from_channel(typed);
}

}  // namespace qb::auth::pair
