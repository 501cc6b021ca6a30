/*
 * Keeps the running turn under a mutex, with numbered registrations that clear it.
 */
#include "core/workspace/threads/runtime/active_turn.h"

namespace qb::workspace::threads::runtime {

void ActiveTurnSlot::Registration::release() {
  if (!slot_) return;
  signal_.set();
  // The local pointer keeps the slot alive until `lk`, declared later, has unlocked its mutex.
  auto slot = std::move(slot_);
  slot_.reset();
  util::MutexLock lk(slot->mu_);
  // If turn 2 has replaced turn 1, releasing 1 finds turn_id_ at 2 and leaves the slot alone.
  if (slot->turn_ && slot->turn_id_ == id_) slot->turn_.reset();
}

ActiveTurnSlot::Registration ActiveTurnSlot::register_turn(attachment::RouteKey route,
                                                           std::optional<std::string> text) {
  CancelSignal signal;
  util::MutexLock lk(mu_);
  if (turn_) turn_->signal.set();
  turn_.emplace(ActiveTurn{std::move(route), std::move(text), signal});
  ++turn_id_;
  return Registration(shared_from_this(), turn_id_, std::move(signal));
}

bool ActiveTurnSlot::cancel() const {
  util::MutexLock lk(mu_);
  if (!turn_) return false;
  turn_->signal.set();
  return true;
}

std::optional<ActiveTurn> ActiveTurnSlot::current() const {
  util::MutexLock lk(mu_);
  return turn_;
}

}  // namespace qb::workspace::threads::runtime
