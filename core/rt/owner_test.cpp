// Test label: concurrent

#include "core/rt/owner.h"

#include "core/rt/runtime.h"
#include "core/rt/time.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// A small keyed counter owned by one task: "inc <key>" replies with the new count; "drop" drops
// the reply unanswered.
struct Counter {
  std::map<std::string, int> counts;
  void operator()(OwnerRequest<std::string, int> r) {
    if (r.request == "drop") return;
    (void)std::move(r.reply).send(++counts[r.request]);
  }
};

TEST(RtOwner, HandlesReachTheStateThroughTheOwnerFromAnyThread) {
  Runtime rt;
  Runtime other;
  auto owner = spawn_owner<std::string, int>(
      rt.executor(), OwnerTexts::named("runtime registry owner"), Counter{});
  auto handle = owner.handle;
  EXPECT_EQ(rt.block_on(handle.call("a")), 1);
  EXPECT_EQ(other.block_on(handle.call("a")), 2);  // a caller on another runtime thread
  EXPECT_EQ(rt.block_on(handle.call("b")), 1);

  auto dropped = rt.block_on(handle.call("drop"));
  EXPECT_EQ(dropped, std::unexpected(std::string("runtime registry owner must reply")));

  // The owner's loop ends once every handle is gone.
  { auto a = std::move(owner.handle), b = std::move(handle); }
  EXPECT_TRUE(rt.block_on(with_timeout(10s, owner.task.join())));
}

TEST(RtOwner, AnOwnerMayServeWithACoroutine) {
  Runtime rt;
  auto owner = spawn_owner<int, int>(rt.executor(), OwnerTexts::named("process supervisor"),
                                     [](OwnerRequest<int, int> r) -> awaitable<void> {
                                       co_await sleep_for(0ms);
                                       (void)std::move(r.reply).send(r.request * 2);
                                     });
  EXPECT_EQ(rt.block_on(owner.handle.call(21)), 42);
}

TEST(RtOwner, AGoneOwnerFailsWithItsOwnTexts) {
  Runtime rt;
  OwnerTexts custom{"web channel owner must outlive its handle",
                    "web channel owner must reply while its manager is alive"};
  auto [handle, requests] = owner_channel<int, int>(custom);
  EXPECT_EQ(handle.texts().reply, "web channel owner must reply while its manager is alive");

  // The owner takes the request but goes away without replying.
  auto served = rt.spawn([](Receiver<OwnerRequest<int, int>>& requests) -> awaitable<void> {
    auto r = co_await requests.recv();
    EXPECT_TRUE(r);
  }(requests));
  EXPECT_EQ(
      rt.block_on(handle.call(1)),
      std::unexpected(std::string("web channel owner must reply while its manager is alive")));

  { auto gone = std::move(requests); }
  EXPECT_TRUE(handle.is_closed());
  EXPECT_EQ(rt.block_on(handle.call(2)),
            std::unexpected(std::string("web channel owner must outlive its handle")));

  auto named = OwnerTexts::named("attachment store owner");
  EXPECT_EQ(named.outlive, "attachment store owner must outlive its handle");
  EXPECT_EQ(named.reply, "attachment store owner must reply");
}

}  // namespace
}  // namespace qb::rt
