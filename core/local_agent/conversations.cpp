/*
 * Sweeps idle conversations in two phases: classify picks them under the store's lock, and
 * shut_down_runtimes then stops their agents with no lock held. Evicted conversations leave the
 * maps in the first phase, so the second works from the shared pointers in the Classification.
 * Because a turn can start in between, the second phase checks turn_running again. idle_sweeper
 * repeats both phases on a timer, while sweep runs them once.
 */
#include "core/local_agent/conversations.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "core/agents/runtime/spawn.h"

namespace qb::local_agent::conversations {

namespace asio = boost::asio;

Clock::time_point LocalAgentConversation::last_activity_or_now() {
  util::MutexLock lock(mu_);
  return state_.last_activity ? *state_.last_activity : now_();
}

std::shared_ptr<ConversationStore> ConversationStore::create(const asio::any_io_executor& ex,
                                                             StoreOptions options) {
  Now now = options.now ? std::move(options.now) : Now([] { return Clock::now(); });
  std::shared_ptr<ConversationStore> store(
      new ConversationStore(std::move(now), std::move(options.supervisor)));
  // The task takes a weak reference, which needs the shared_ptr to exist first, so the sweeper
  // starts here and not in the constructor.
  store->sweeper_.emplace(
      rt::spawn(ex, idle_sweeper(store, options.sweep_period, std::move(options.after_sweep))));
  return store;
}

ConversationStore::~ConversationStore() {
  if (sweeper_) sweeper_->abort();
}

ConversationPtr ConversationStore::make_conversation(std::string id) const {
  return std::make_shared<LocalAgentConversation>(std::move(id), now_);
}

std::chrono::seconds idle_seconds(Clock::time_point sweep_time, Clock::time_point last_activity) {
  if (last_activity >= sweep_time) return std::chrono::seconds{0};
  return std::chrono::duration_cast<std::chrono::seconds>(sweep_time - last_activity);
}

Clock::time_point next_sweep_due(Clock::time_point due, Clock::time_point taken,
                                 Clock::duration period) {
  // With a 60 s period, a tick due at 60 s but taken at 130 s puts the next at 190 s, not at 120
  // s, which has already passed.
  return std::max(due, taken) + period;
}

Classification classify(ConversationStore& store) {
  return store.with_maps([&store](ConversationStore::Maps& maps) {
    const auto sweep_time = store.now();

    struct Entry {
      Clock::time_point key;
      ConversationPtr conversation;
    };
    std::vector<Entry> snapshot;
    snapshot.reserve(maps.conversations.size());
    // Keys are copied once because a turn may change last_activity during the sort, and comparing
    // changing values would break the ordering std::sort requires.
    for (const auto& [id, conversation] : maps.conversations)
      snapshot.push_back({conversation->last_activity_or_now(), conversation});
    std::sort(snapshot.begin(), snapshot.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    const std::size_t excess =
        snapshot.size() > kKeptConversations ? snapshot.size() - kKeptConversations : 0;

    Classification found;
    for (std::size_t position = 0; position < snapshot.size(); ++position) {
      const ConversationPtr& conversation = snapshot[position].conversation;
      // A busy conversation still uses up its position: with 33 entries and the oldest busy,
      // excess is 1 and nothing is evicted for capacity.
      const bool busy = conversation->with_state([](auto& s) { return s.turn_running; });
      if (busy) continue;
      // Reads the activity again, so a turn that ended after the snapshot counts here; the
      // position still follows the older key.
      const auto idle = idle_seconds(sweep_time, conversation->last_activity_or_now());
      if (position < excess || idle >= kEvictIdleLimit) {
        maps.conversations.erase(conversation->id());
        const auto response =
            conversation->with_state([](auto& s) { return s.latest_response_id; });
        if (response) maps.response_index.erase(*response);
        found.evicted.push_back(conversation);
      } else if (idle >= kRuntimeIdleLimit) {
        found.idle.push_back(conversation);
      }
    }
    return found;
  });
}

asio::awaitable<void> shut_down_runtimes(
    Classification found, std::optional<process::supervisor::ProcessSupervisor> supervisor) {
  for (auto* list : {&found.idle, &found.evicted}) {
    for (auto& conversation : *list) {
      auto runtime = conversation->with_state([](auto& s) -> std::optional<AgentRuntime> {
        // A turn that started since the classification keeps its runtime.
        if (s.turn_running) return std::nullopt;
        // The exchange leaves the state without a runtime, so a later sweep cannot shut the same
        // one down twice; moving from the optional would leave it engaged.
        return std::exchange(s.runtime, std::nullopt);
      });
      if (runtime && runtime->agent) {
        auto shutdown = agents::runtime::shutdown_agent(runtime->agent, supervisor);
        co_await std::move(shutdown);
      }
      runtime.reset();
      conversation.reset();
    }
  }
}

asio::awaitable<void> sweep(ConversationStore& store) {
  auto shutdowns = shut_down_runtimes(classify(store), store.supervisor());
  co_await std::move(shutdowns);
}

asio::awaitable<void> idle_sweeper(std::weak_ptr<ConversationStore> store, Clock::duration period,
                                   std::function<void()> after_sweep) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = Clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    // Set before the shutdowns, so their duration counts towards the period.
    due = next_sweep_due(due, Clock::now(), period);

    std::optional<process::supervisor::ProcessSupervisor> supervisor;
    Classification found;
    {
      // The strong reference ends with this block, so a slow shutdown does not keep a dropped
      // store alive.
      const auto held = store.lock();
      if (!held) co_return;
      found = classify(*held);
      supervisor = held->supervisor();
    }
    auto shutdowns = shut_down_runtimes(std::move(found), std::move(supervisor));
    co_await std::move(shutdowns);
    if (after_sweep) after_sweep();
  }
}

}  // namespace qb::local_agent::conversations
