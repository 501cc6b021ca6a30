#pragma once
// The turn a runtime is running right now and the signal that cancels it. A slot holds at most
// one turn: registering a new turn cancels the one still there, and a registration released late
// never removes a newer turn.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/rt/cancel.h"
#include "core/util/mutex.h"
#include "core/workspace/threads/attachment.h"

namespace qb::workspace::threads::runtime {

// A raisable flag; watchers are rt::CancelReceiver views of it. Raising wakes every watcher.
class CancelSignal {
 public:
  CancelSignal() : CancelSignal(rt::cancel_flag()) {}

  void set() const { (void)sender_.send(true); }
  bool is_set() const { return sender_.borrow(); }
  // A view that has not yet seen the flag raised.
  rt::CancelReceiver watch() const { return sender_.subscribe(); }

 private:
  explicit CancelSignal(std::pair<rt::CancelSender, rt::CancelReceiver> flag)
      : sender_(std::move(flag.first)) {}
  rt::CancelSender sender_;
};

// The route and the optional text that travel with a prompt, and its cancel signal.
struct ActiveTurn {
  attachment::RouteKey route;
  std::optional<std::string> text;
  CancelSignal signal;
};

class ActiveTurnSlot : public std::enable_shared_from_this<ActiveTurnSlot> {
 public:
  // Holds one registered turn; releasing (or dropping) it raises the turn's signal and empties
  // the slot when the slot still holds this very turn.
  class Registration {
   public:
    Registration(Registration&& o) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    ~Registration() { release(); }

    rt::CancelReceiver watch() const { return signal_.watch(); }
    // Idempotent.
    void release();

   private:
    friend class ActiveTurnSlot;
    Registration(std::shared_ptr<ActiveTurnSlot> slot, std::uint64_t id, CancelSignal signal)
        : slot_(std::move(slot)), id_(id), signal_(std::move(signal)) {}

    std::shared_ptr<ActiveTurnSlot> slot_;
    std::uint64_t id_;
    CancelSignal signal_;
  };

  static std::shared_ptr<ActiveTurnSlot> create() {
    return std::shared_ptr<ActiveTurnSlot>(new ActiveTurnSlot());
  }

  // Cancels the turn still in the slot, if any, and stores a new one with a fresh signal.
  Registration register_turn(attachment::RouteKey route, std::optional<std::string> text)
      EXCLUDES(mu_);
  // Raises the current turn's signal; false when the slot is empty.
  bool cancel() const EXCLUDES(mu_);
  // A copy of the current turn, if any.
  std::optional<ActiveTurn> current() const EXCLUDES(mu_);

 private:
  ActiveTurnSlot() = default;

  mutable util::Mutex mu_;
  std::optional<ActiveTurn> turn_ GUARDED_BY(mu_);
  std::uint64_t turn_id_ GUARDED_BY(mu_) =
      0;  // id of the turn in the slot; every registration takes a new one
};

}  // namespace qb::workspace::threads::runtime
