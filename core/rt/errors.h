#pragma once
// Failures of the runtime kit's channels, returned as values.

#include <string_view>

#include "core/errors/error.h"

namespace qb::rt {

// A send that nobody can receive; the value comes back to the caller.
template <class T>
struct SendError {
  T value;

  std::string_view message() const { return "channel closed"; }
  std::string_view chained() const { return message(); }
};
static_assert(errors::Error<SendError<int>>);

// Why a non-waiting receive or send got nothing through.
enum class TryError {
  Empty,   // try_recv: nothing queued yet
  Full,    // try_send: the bounded channel is at capacity
  Closed,  // the other side is gone
};

// A one-shot or join whose sending side was dropped without sending.
struct SenderDropped {
  std::string_view message() const { return "sender dropped"; }
  std::string_view chained() const { return message(); }
};
static_assert(errors::Error<SenderDropped>);

}  // namespace qb::rt
