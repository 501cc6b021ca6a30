// Test label: concurrent

// The conversation sweeper against real agent processes: the scripted ACP agent, started under a
// supervisor of the test's own, is stopped when its conversation has been idle long enough.

#include <gtest/gtest.h>

#include <memory>

#include "core/agents/runtime/spawn.h"
#include "core/local_agent/conversations.h"
#include "core/testing/eventually.h"
#include "core/testing/fake_acp.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;
using namespace local_agent::conversations;

// Adds real agent processes to the shared fake agent fixture. They are started under the same
// supervisor that the store gets, so the store can stop them and the test can see them go.
class LocalAgentSweeper : public FakeAgentTest<> {
 protected:
  // Blocks until the agent is up. A failed start throws, which gtest reports as a failure of the
  // test.
  std::shared_ptr<agents::runtime::AgentConnection> start_agent() {
    agents::runtime::SpawnArgs args{{},
                                    "gemini",
                                    {},
                                    {record_var()},
                                    "test:chat",
                                    tmp_.dir("work"),
                                    host_,
                                    supervisor_,
                                    fake_agent_resolve("gemini")};
    auto started = runtime_.block_on(agents::runtime::spawn_agent_uncancellable(std::move(args)));
    if (!started) throw std::runtime_error(started.error());
    return started->connection;
  }

  // Dates the last activity back by the given time, so hours of idleness need no waiting. The
  // conversation goes into both maps, as the sweeper has to clean up both.
  ConversationPtr add(ConversationStore& store, const std::string& id, Clock::duration idle,
                      std::shared_ptr<agents::runtime::AgentConnection> agent) {
    auto conversation = store.make_conversation(id);
    conversation->with_state([&](auto& s) {
      s.last_activity = store.now() - idle;
      s.runtime = AgentRuntime{std::move(agent), host_};
      s.latest_response_id = "resp-" + id;
    });
    store.with_maps([&](auto& m) {
      m.conversations[id] = conversation;
      m.response_index["resp-" + id] = id;
    });
    return conversation;
  }

  std::shared_ptr<QuietHandler> host_ = std::make_shared<QuietHandler>();
};

TEST_F(LocalAgentSweeper, IdleAndStaleConversationsLoseTheirAgentProcess) {
  auto idle_agent = start_agent();
  auto stale_agent = start_agent();
  // Without real processes the later check that none is left would prove nothing.
  ASSERT_TRUE(idle_agent->process_id() && stale_agent->process_id());

  auto store = ConversationStore::create(
      runtime_.executor(), StoreOptions{.supervisor = supervisor_, .sweep_period = 20ms});
  auto idle = add(*store, "idle", 10min, idle_agent);
  add(*store, "stale", 3h, stale_agent);
  // The test gives up its own references, leaving the conversations as holders of the connections.
  idle_agent.reset();
  stale_agent.reset();

  EXPECT_TRUE(no_process_left());
  // After 3 hours the conversation is dropped with its response entry; after 10 minutes it stays
  // and loses only its agent, as the last check shows.
  EXPECT_TRUE(eventually([&] {
    return store->with_maps([](auto& m) {
      return m.conversations.size() == 1 && m.conversations.contains("idle") &&
             m.response_index.size() == 1;
    });
  }));
  EXPECT_FALSE(idle->with_state([](auto& s) { return s.runtime.has_value(); }));
}

}  // namespace
}  // namespace qb::testing
