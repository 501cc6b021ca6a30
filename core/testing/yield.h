#pragma once

// Giving the other tasks of a coroutine's executor a turn.

#include <boost/asio/awaitable.hpp>

namespace qb::testing {

// Resumes after every task already queued on the current executor has had its turn once.
boost::asio::awaitable<void> yield();

}  // namespace qb::testing
