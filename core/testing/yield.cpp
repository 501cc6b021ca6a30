/*
 * Suspends the calling coroutine by posting its resumption to its own executor; post never resumes
 * it inline.
 */
#include "core/testing/yield.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb::testing {

boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace qb::testing
