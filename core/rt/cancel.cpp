#include "core/rt/cancel.h"

namespace qb::rt {

boost::asio::awaitable<void> wait_cancelled(CancelReceiver& flag) {
  bool open = true;
  while (open && !flag.borrow_and_update()) {
    open = co_await flag.changed();  // closed with nothing newer: counts as raised
  }
}

bool cancel_ready(CancelReceiver& flag) {
  return flag.borrow_and_update() || flag.is_closed();
}

}  // namespace qb::rt
