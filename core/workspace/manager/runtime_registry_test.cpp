// Test label: concurrent

#include "core/workspace/manager/runtime_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/rt/runtime.h"

namespace qb::workspace::manager {
namespace {

// The registry works over any runtime type, so a bare number is enough here; it tells instances
// apart and gives the tests something to sort by.
struct FakeRuntime {
  int n = 0;
};
using Registry = BasicRuntimeRegistryHandle<FakeRuntime>;
using Shared = std::shared_ptr<FakeRuntime>;

// Member order matters: the registry is spawned on the runtime's executor, so the runtime is built
// first and destroyed last.
class RuntimeRegistryTest : public ::testing::Test {
 protected:
  rt::Runtime runtime_;
  Registry registry_ = Registry::spawn(runtime_.executor());

  // A failed call and a missing entry both come back as nullopt; the expectation inside is what
  // tells them apart.
  std::optional<Shared> get(const std::string& id) {
    auto r = runtime_.block_on(registry_.get(WorkspaceThreadId(id)));
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::nullopt);
  }
  Shared insert(const std::string& id, Shared rt) {
    auto r = runtime_.block_on(registry_.insert(WorkspaceThreadId(id), std::move(rt)));
    EXPECT_TRUE(r.has_value());
    return r.value_or(nullptr);
  }
};

// Walks one id through its whole life: absent, registered, contested, removed and registered
// again.
TEST_F(RuntimeRegistryTest, FirstInsertWinsUntilRemoved) {
  EXPECT_EQ(get("wt_a"), std::nullopt);

  auto first = std::make_shared<FakeRuntime>(FakeRuntime{1});
  auto second = std::make_shared<FakeRuntime>(FakeRuntime{2});
  EXPECT_EQ(insert("wt_a", first), first);
  EXPECT_EQ(insert("wt_a", second), first);
  // The count is exact as soon as the reply is in, because the owner resets the request's copy
  // before it sends the reply. What is left is the test's own pointer.
  EXPECT_EQ(second.use_count(), 1) << "the losing runtime is released by the registry";
  EXPECT_EQ(get("wt_a"), first);
  EXPECT_EQ(get("wt_b"), std::nullopt);

  registry_.remove(WorkspaceThreadId("wt_missing"));  // no entry: nothing changes
  EXPECT_EQ(get("wt_a"), first);
  // Removal sends no reply, but requests are queued, so the get that follows is served after it
  // and already sees the entry gone.
  registry_.remove(WorkspaceThreadId("wt_a"));
  EXPECT_EQ(get("wt_a"), std::nullopt);
  EXPECT_EQ(insert("wt_a", second), second);
}

// Asks for both forms of the listing, with ids and without, first on an empty registry, which must
// answer an empty list and not an error.
TEST_F(RuntimeRegistryTest, ListsEveryEntry) {
  auto empty = runtime_.block_on(registry_.list());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto none = runtime_.block_on(registry_.runtimes());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto a = std::make_shared<FakeRuntime>(FakeRuntime{1});
  auto b = std::make_shared<FakeRuntime>(FakeRuntime{2});
  insert("wt_a", a);
  insert("wt_b", b);
  auto list = runtime_.block_on(registry_.list()).value();
  // The owner keeps a hash map, so the entries need sorting before they can be compared by
  // position.
  std::ranges::sort(list, {}, [](const auto& e) { return e.first; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], std::make_pair(WorkspaceThreadId("wt_a"), a));
  EXPECT_EQ(list[1], std::make_pair(WorkspaceThreadId("wt_b"), b));
  auto all = runtime_.block_on(registry_.runtimes()).value();
  // This answer carries no ids, so the number inside each runtime serves as the sort key.
  std::ranges::sort(all, {}, [](const Shared& s) { return s->n; });
  EXPECT_EQ(all, (std::vector<Shared>{a, b}));
}

// Many concurrent starts of one thread all get the runtime that was registered first.
TEST_F(RuntimeRegistryTest, ConcurrentInsertsAgreeOnOneRuntime) {
  // The registry comes in as a parameter and not as a capture: parameters are copied into the
  // coroutine's frame, while captures would die with the lambda object, here and in the inner one.
  auto task = [](Registry registry) -> boost::asio::awaitable<std::vector<Shared>> {
    std::vector<rt::JoinHandle<Shared>> joins;
    auto ex = co_await boost::asio::this_coro::executor;
    // All sixteen starts are spawned before the first is joined, so their inserts can overlap.
    for (int i = 0; i < 16; ++i) {
      auto one = [](Registry r, int n) -> boost::asio::awaitable<Shared> {
        auto got = co_await r.insert(WorkspaceThreadId("wt_x"),
                                     std::make_shared<FakeRuntime>(FakeRuntime{n}));
        co_return got.value();
      };
      joins.push_back(rt::spawn(ex, one(registry, i)));
    }
    std::vector<Shared> out;
    for (auto& j : joins) {
      auto r = co_await j.join();
      out.push_back(r.value());
    }
    co_return out;
  };
  auto results = runtime_.block_on(task(registry_));
  ASSERT_EQ(results.size(), 16u);
  // Shared pointers compare by address, so this asks for the same object and not for equal
  // numbers. Which start wins is left open.
  for (const auto& r : results) EXPECT_EQ(r, results.front());
  EXPECT_EQ(get("wt_x"), results.front());
}

// A handle whose owner is gone answers every call with the fixed text; remove stays silent.
TEST(RuntimeRegistryOwnerTest, GoneOwnerAnswersFixedText) {
  // Uses its own runtime, because stopping it ends the owner task while the handle lives on.
  rt::Runtime runtime;
  auto registry = Registry::spawn(runtime.executor());
  runtime.stop();
  // The owner task was aborted with the runtime; start again so the handle's calls can run.
  runtime.start();
  const std::string gone = "runtime registry owner must outlive its handle";
  // Removal has no result to return, so the failed post is dropped and the calls after it still
  // get the fixed text.
  registry.remove(WorkspaceThreadId("wt_a"));
  auto got = runtime.block_on(registry.get(WorkspaceThreadId("wt_a")));
  EXPECT_EQ(got, std::unexpected(gone));
  auto inserted = runtime.block_on(
      registry.insert(WorkspaceThreadId("wt_a"), std::make_shared<FakeRuntime>(FakeRuntime{1})));
  EXPECT_EQ(inserted, std::unexpected(gone));
  EXPECT_EQ(runtime.block_on(registry.list()), std::unexpected(gone));
  EXPECT_EQ(runtime.block_on(registry.runtimes()), std::unexpected(gone));
}

}  // namespace
}  // namespace qb::workspace::manager
