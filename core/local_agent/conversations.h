#pragma once

// The conversations of the local agent API (a local coding agent served as a model endpoint) and
// their idle sweeper.
//
// The store keeps each conversation by id, and an index from a conversation's latest response id
// back to it. A conversation may hold an agent runtime: a running ACP agent process under the
// process supervisor. The sweeper bounds what idle conversations keep: every minute it shuts down
// the runtime of a conversation idle for 5 minutes or more (the conversation stays), and it
// forgets conversations idle for 2 hours or more or beyond the 32 most recently active ones
// (shutting their runtime down too). A conversation with a turn running is never touched.
//
// Locks: the store's lock first, then one conversation's lock at a time; never the store's lock
// while a conversation's lock is held. Both are plain mutexes held only for in-memory work,
// never across a wait. The sweeper is a task on the runtime that creates the store; it ends when
// the store is dropped or the runtime stops.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/agents/runtime/connection.h"
#include "core/process/supervisor/supervisor.h"
#include "core/rt/task.h"
#include "core/util/mutex.h"

namespace qb::local_agent::conversations {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

inline constexpr std::chrono::seconds kSweepPeriod{60};
// Idle time from which a conversation loses its runtime.
inline constexpr std::chrono::seconds kRuntimeIdleLimit{300};
// Idle time from which a conversation is forgotten.
inline constexpr std::chrono::seconds kEvictIdleLimit{7200};
// The most recently active conversations kept whatever their idle time.
inline constexpr std::size_t kKeptConversations = 32;

// The agent a conversation runs its turns on. Both handles are released together.
struct AgentRuntime {
  std::shared_ptr<agents::runtime::AgentConnection> agent;
  std::shared_ptr<agents::runtime::AgentHostHandler> host;
};

class LocalAgentConversation {
 public:
  // What the conversation's lock guards.
  struct State {
    std::optional<std::string> latest_response_id;
    // Set when a turn starts and again when it ends (also when it fails or is cancelled).
    std::optional<Clock::time_point> last_activity;
    std::optional<AgentRuntime> runtime;
    // A turn is running: the sweeper leaves the conversation alone.
    bool turn_running = false;
  };

  LocalAgentConversation(std::string id, Now now) : id_(std::move(id)), now_(std::move(now)) {}
  LocalAgentConversation(const LocalAgentConversation&) = delete;
  LocalAgentConversation& operator=(const LocalAgentConversation&) = delete;

  const std::string& id() const { return id_; }

  // Runs `f` on the state under the conversation's lock and returns what it returns.
  template <class F>
  decltype(auto) with_state(F&& f) EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    return std::forward<F>(f)(state_);
  }

  // Under the lock: the last activity, or the clock's reading now when none is recorded.
  Clock::time_point last_activity_or_now() EXCLUDES(mu_);

 private:
  const std::string id_;
  const Now now_;
  util::Mutex mu_;
  State state_ GUARDED_BY(mu_);
};

using ConversationPtr = std::shared_ptr<LocalAgentConversation>;

struct StoreOptions {
  // The clock of activities and sweeps; the steady clock when unset.
  Now now = {};
  // The supervisor that stops the agent processes of runtimes taken by the sweeper; the
  // program-wide one when unset.
  std::optional<process::supervisor::ProcessSupervisor> supervisor = {};
  Clock::duration sweep_period = kSweepPeriod;
  // Told at the end of every sweep of the sweeper task. Owned by the task alone.
  std::function<void()> after_sweep = {};
};

class ConversationStore {
 public:
  // What the store's lock guards.
  struct Maps {
    std::unordered_map<std::string, ConversationPtr> conversations;
    // A conversation's latest response id -> the conversation's id.
    std::unordered_map<std::string, std::string> response_index;
  };

  // A new, empty store whose sweeper runs on `ex`, its first sweep at once.
  static std::shared_ptr<ConversationStore> create(const boost::asio::any_io_executor& ex,
                                                   StoreOptions options = {});
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;
  // Stops the sweeper.
  ~ConversationStore();

  // Runs `f` on the maps under the store's lock and returns what it returns.
  template <class F>
  decltype(auto) with_maps(F&& f) EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    return std::forward<F>(f)(maps_);
  }

  Clock::time_point now() const { return now_(); }
  // A new conversation on this store's clock; not yet in the store.
  ConversationPtr make_conversation(std::string id) const;
  const std::optional<process::supervisor::ProcessSupervisor>& supervisor() const {
    return supervisor_;
  }
  // Whether the sweeper task has ended.
  bool sweeper_finished() const { return sweeper_ && sweeper_->is_finished(); }

 private:
  ConversationStore(Now now, std::optional<process::supervisor::ProcessSupervisor> supervisor)
      : now_(std::move(now)), supervisor_(std::move(supervisor)) {}

  const Now now_;
  const std::optional<process::supervisor::ProcessSupervisor> supervisor_;
  util::Mutex mu_;
  Maps maps_ GUARDED_BY(mu_);
  std::optional<rt::JoinHandle<void>> sweeper_;
};

// What one sweep found, in the order of the sorted snapshot (oldest activity first).
struct Classification {
  std::vector<ConversationPtr> idle;     // stay in the store, lose their runtime
  std::vector<ConversationPtr> evicted;  // removed from the store, lose their runtime
};

// Whole seconds from `last_activity` to `sweep_time`, the fraction dropped; 0 when the activity
// is later.
std::chrono::seconds idle_seconds(Clock::time_point sweep_time, Clock::time_point last_activity);

// When the sweep after one whose tick was due at `due` and taken at `taken` is due: one period
// after the later of the two, so ticks missed by a long sweep are not made up in a burst.
Clock::time_point next_sweep_due(Clock::time_point due, Clock::time_point taken,
                                 Clock::duration period);

// The classification, under the store's lock: conversations sorted by last activity (oldest
// first; one without activity counts as active now); the oldest beyond kKeptConversations and
// those idle kEvictIdleLimit or more are removed with their response index entry; those idle
// kRuntimeIdleLimit or more are listed idle. Conversations with a turn running are skipped, also
// among the oldest (no other takes their place).
Classification classify(ConversationStore& store);

// Takes the runtime out of each listed conversation (idle first, then evicted) that has no turn
// running now, and shuts it down with agents::runtime::shutdown_agent through `supervisor`, one
// after the other. No lock is held while a shutdown runs.
boost::asio::awaitable<void> shut_down_runtimes(
    Classification found, std::optional<process::supervisor::ProcessSupervisor> supervisor);

// One sweep: classify, then shut_down_runtimes.
boost::asio::awaitable<void> sweep(ConversationStore& store);

// The sweeper task: a sweep at once, then one every `period` (next_sweep_due), until the store
// is gone. Holds the store only during a classification.
boost::asio::awaitable<void> idle_sweeper(std::weak_ptr<ConversationStore> store,
                                          Clock::duration period,
                                          std::function<void()> after_sweep);

}  // namespace qb::local_agent::conversations
