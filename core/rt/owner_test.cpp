// Test label: concurrent

#include "core/rt/owner.h"

#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/expected.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using qb::testing::ErrorIs;
using qb::testing::ErrorText;
using qb::testing::HasValue;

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

// A keyed store with several request kinds: Put answers whether the key was new, Get the value
// (a Get of "drop" is left unanswered), Forget takes no reply, and Boxed carries its Get behind a
// pointer.
struct Put {
  std::string key;
  int value;
  OneshotSender<bool> reply;
};
struct Get {
  std::string key;
  OneshotSender<std::optional<int>> reply;
};
struct Forget {
  std::string key;
};
struct Boxed {
  std::unique_ptr<Get> get;
};
using StoreRequest = std::variant<Put, Get, Forget, Boxed>;

struct Store {
  std::map<std::string, int> values;

  void operator()(StoreRequest r) { std::visit(*this, r); }
  void operator()(Put& put) {
    bool fresh = values.insert_or_assign(put.key, put.value).second;
    (void)std::move(put.reply).send(fresh);
  }
  void operator()(Get& get) {
    if (get.key == "drop") return;
    auto it = values.find(get.key);
    (void)std::move(get.reply).send(it == values.end() ? std::nullopt : std::optional(it->second));
  }
  void operator()(Forget& forget) { values.erase(forget.key); }
  void operator()(Boxed& boxed) { (*this)(*boxed.get); }
};

using StoreHandle = OwnerHandle<StoreRequest>;
using Found = std::expected<std::optional<int>, std::string>;

Boxed boxed_get(std::string key, OneshotSender<std::optional<int>> reply) {
  return Boxed{std::make_unique<Get>(Get{std::move(key), std::move(reply)})};
}

TEST(RtOwner, EachRequestKindGetsItsOwnReplyInQueueOrder) {
  Runtime rt;
  Runtime other;
  auto owner = spawn_owner<StoreRequest>(rt.executor(), OwnerTexts::named("store owner"), Store{});
  const StoreHandle& handle = owner.handle;

  // Requests are queued when the calls are made: awaited last to first, each reply still
  // reflects its place in the queue.
  auto first = handle.call<Put>("k", 1);
  auto seen = handle.call<Get>("k");
  auto second = handle.call<Put>("k", 2);
  EXPECT_EQ(other.block_on(std::move(second)), false);
  EXPECT_EQ(other.block_on(std::move(seen)), Found(1));
  EXPECT_EQ(rt.block_on(std::move(first)), true);

  EXPECT_TRUE(handle.post(Forget{"k"}));
  EXPECT_EQ(rt.block_on(handle.call<Get>("k")), Found(std::nullopt));
  EXPECT_EQ(rt.block_on(handle.call<Put>("b", 3)), true);
  auto boxed = handle.call_with<std::optional<int>>(
      [](OneshotSender<std::optional<int>> reply) { return boxed_get("b", std::move(reply)); });
  EXPECT_EQ(rt.block_on(std::move(boxed)), Found(3));
}

TEST(RtOwner, AGoneOwnerOfSeveralKindsFailsEveryCallWithItsTexts) {
  Runtime rt;
  const std::unexpected<std::string> silent("attachment store owner must reply");
  const std::unexpected<std::string> gone("attachment store owner must outlive its handle");
  auto boxed = [](const StoreHandle& handle, std::string key) {
    return handle.call_with<std::optional<int>>([&](OneshotSender<std::optional<int>> reply) {
      return boxed_get(std::move(key), std::move(reply));
    });
  };

  // Served, but left unanswered.
  auto owner = spawn_owner<StoreRequest>(rt.executor(), OwnerTexts::named("attachment store owner"),
                                         Store{});
  EXPECT_EQ(rt.block_on(owner.handle.call<Get>("drop")), silent);
  EXPECT_EQ(rt.block_on(boxed(owner.handle, "drop")), silent);
  // The typed call names why: here the reply was dropped.
  EXPECT_THAT(rt.block_on(owner.handle.call_typed<Put>("k", 1)), HasValue(true));
  const auto dropped = rt.block_on(owner.handle.call_typed<Get>("drop"));
  EXPECT_THAT(dropped, ErrorIs(OwnerError::Kind::NoReply));
  EXPECT_THAT(dropped, ErrorText(silent.error()));

  // Queued, then the owner ends without serving them.
  auto [handle, requests] =
      owner_channel<StoreRequest>(OwnerTexts::named("attachment store owner"));
  auto put = handle.call<Put>("k", 1);
  auto get = boxed(handle, "k");
  { auto ended = std::move(requests); }
  EXPECT_EQ(rt.block_on(std::move(put)), silent);
  EXPECT_EQ(rt.block_on(std::move(get)), silent);

  // Made after the owner has ended.
  EXPECT_TRUE(handle.is_closed());
  EXPECT_EQ(rt.block_on(handle.call<Put>("k", 1)), gone);
  EXPECT_EQ(rt.block_on(handle.call<Get>("k")), gone);
  EXPECT_EQ(rt.block_on(boxed(handle, "k")), gone);
  const auto refused = rt.block_on(handle.call_typed<Get>("k"));
  EXPECT_THAT(refused, ErrorIs(OwnerError::Kind::Gone));
  EXPECT_THAT(refused, ErrorText(gone.error()));
  EXPECT_FALSE(handle.post(Forget{"k"}));
}

}  // namespace
}  // namespace qb::rt
