#pragma once
// Handover codes: short-lived one-time codes that carry a conversation with a coding agent over
// to a chat ("/pickup <code>"). One registry serves the whole program; its state is owned by one
// task and reached through a handle. Wrong guesses are throttled for all chats together.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/rt/owner.h"

namespace qb::workspace::handover {

// What a code hands over; stored and given back unchanged.
struct HandoverTarget {
  std::string agent_kind;
  std::string session_id;
  std::string workspace;
  std::optional<std::string> profile_id;

  friend bool operator==(const HandoverTarget&, const HandoverTarget&) = default;
};

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kCodeLength = 4;
inline constexpr std::chrono::seconds kCodeLifetime{120};
inline constexpr std::chrono::seconds kFailureWindow{60};
inline constexpr std::size_t kMaxFailedPickups = 10;

struct HandoverEntry {
  HandoverTarget target;
  Clock::time_point expires_at;
};

// The owner's state. `now` is read once per command; tests give their own clock.
class HandoverRegistry {
 public:
  explicit HandoverRegistry(std::function<Clock::time_point()> now = Clock::now)
      : now_(std::move(now)) {}

  // A new live code for `target`, valid for kCodeLifetime; none only when the system's secure
  // random source fails.
  std::optional<std::string> create_code(HandoverTarget target);
  // The target of the live code `typed` (any letter case), used up by this pickup; none for an
  // unknown, used or expired code (a failure), and none without looking at the code while
  // kMaxFailedPickups failures lie within kFailureWindow.
  std::optional<HandoverTarget> pickup(std::string_view typed);

  std::size_t live_codes() const { return codes_.size(); }

 private:
  void purge(Clock::time_point now);

  std::function<Clock::time_point()> now_;
  std::unordered_map<std::string, HandoverEntry> codes_;
  std::deque<Clock::time_point> failures_;  // oldest first
};

struct Create {
  HandoverTarget target;
  rt::OneshotSender<std::string> reply;
};
struct Pickup {
  std::string code;
  rt::OneshotSender<std::optional<HandoverTarget>> reply;
};
using HandoverCommand = std::variant<Create, Pickup>;
using HandoverHandle = rt::OwnerHandle<HandoverCommand>;

// "handover owner must outlive its command sender" and "handover owner must reply".
rt::OwnerTexts owner_texts();

// Starts an owner of `registry` on `ex`; it ends once every handle is gone.
HandoverHandle start_registry(const boost::asio::any_io_executor& ex,
                              HandoverRegistry registry = HandoverRegistry());

// The program's registry: the first call starts its owner on `ex` (exactly once, also under
// concurrent first calls); every call returns the same handle.
const HandoverHandle& global(const boost::asio::any_io_executor& ex);

// Through the program's registry, started on the caller's executor at first use. The error is
// one of the owner's two fixed texts.
boost::asio::awaitable<std::expected<std::string, std::string>> issue_code(HandoverTarget target);
boost::asio::awaitable<std::expected<std::optional<HandoverTarget>, std::string>> redeem_code(
    std::string code);

}  // namespace qb::workspace::handover
