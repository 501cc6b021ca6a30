/*
 * Checks the thread projection by folding short hand-built event lists and comparing the resulting
 * records. Small builders make the events, with times such as "T1" and "T2" that serve as plain
 * labels, so an expected updated_at tells which event stamped last. Most cases go through
 * project() and thread(); the refusal tests call apply_event or project_events directly to see the
 * error.
 */
#include "core/workspace/threads/store_projection.h"

#include <gtest/gtest.h>

#include <functional>

namespace qb::workspace::threads {
namespace {

using S = ThreadAgentStatus;
using Hb = HostBinding;

// The event id is derived from the time, so "T2" gives "evt_T2". Two events with the same time
// would share an id, which does not matter here because the fold reads neither the event id nor
// the schema version.
ThreadEventHead head(const std::string& thread, const std::string& at) {
  ThreadEventHead h;
  h.schema_version = 1;
  h.event_id = "evt_" + at;
  h.occurred_at = at;
  h.thread_id = WorkspaceThreadId(thread);
  return h;
}

// Parent thread, slug and workspace are fixed; only the thread id, time and host vary. The default
// host has an agent id and no profile.
ThreadEvent created(const std::string& thread, const std::string& at, Hb host = {"codex", {}}) {
  return {ThreadEvent::Created{head(thread, at), WorkspaceId("ws_1"),
                               WorkspaceThreadId("wt_parent"), "slug", std::move(host)}};
}
ThreadEvent prompt(const std::string& thread, const std::string& at, std::string text) {
  return {ThreadEvent::FirstUserPromptSet{head(thread, at), std::move(text)}};
}
ThreadEvent host(const std::string& thread, const std::string& at, Hb binding) {
  return {ThreadEvent::HostChanged{head(thread, at), std::move(binding)}};
}
// Like turn_init and status below, this builder is tied to thread "t1", so cases using it must
// create that thread first.
ThreadEvent observed(const std::string& at, std::string agent, std::optional<std::string> profile,
                     std::string session) {
  return {ThreadEvent::AgentSessionObserved{head("t1", at), std::move(agent), std::move(profile),
                                            std::move(session)}};
}
ThreadEvent closed(const std::string& thread, const std::string& at,
                   std::optional<std::string> reason) {
  return {ThreadEvent::Closed{head(thread, at), std::move(reason)}};
}

// The old error and report are filled in so that a status change that clears them can be told from
// one that leaves them alone. "T0" comes before the event times used in the tests, marking an
// agent that has not been stamped.
ThreadAgent agent(const std::string& id, const std::string& turn, S status) {
  ThreadAgent a;
  a.id = ThreadAgentId(id);
  a.turn_id = turn;
  a.name = id;
  a.agent_id = "codex";
  a.session_id = "s-" + id;
  a.status = status;
  a.last_error = "old error";
  a.report = json::Json{{"old", true}};
  a.created_at = a.updated_at = "T0";
  return a;
}
// The turn starts Ready at "T0"; both values must survive wherever a test expects the turn to be
// left alone.
MultiAgentTurn turn(const std::string& id, std::vector<std::string> agent_ids) {
  MultiAgentTurn t;
  t.id = id;
  t.status = S::Ready;
  for (auto& a : agent_ids) t.agents.emplace_back(a);
  t.created_at = t.updated_at = "T0";
  return t;
}
ThreadEvent turn_init(const std::string& at, MultiAgentTurn t, std::vector<ThreadAgent> agents) {
  return {ThreadEvent::MultiAgentTurnInitialized{head("t1", at), std::move(t), std::move(agents)}};
}
// The session, error and report default to absent, which for the session means "keep" and for the
// other two "clear".
ThreadEvent status(const std::string& at, const std::string& agent_id, S s,
                   std::optional<std::string> session = {}, std::optional<std::string> error = {},
                   std::optional<json::Json> report = {}) {
  return {ThreadEvent::ThreadAgentStatusChanged{head("t1", at), ThreadAgentId(agent_id), s,
                                                std::move(session), std::move(error),
                                                std::move(report)}};
}

ThreadProjection project(const std::vector<ThreadEvent>& events) {
  auto p = project_events(events);
  // The message is built only if the check fails, so error() is not called on a result that holds
  // a value. After a failure the empty projection is returned and thread() then throws for the
  // missing record.
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p.value_or(ThreadProjection{});
}

// The reference points into `p`, so the projection has to be held in a variable that outlives it.
// A missing thread throws, which fails the test instead of dereferencing null.
const ThreadRecord& thread(const ThreadProjection& p, const std::string& id = "t1") {
  const ThreadRecord* r = find_thread(p, WorkspaceThreadId(id));
  if (r == nullptr) throw std::runtime_error("no thread " + id);
  return *r;
}

TEST(ThreadProjectionTest, CreatedThreadCopiesTheEventAndStartsOpenAndEmpty) {
  auto p = project({created("t1", "T1", {"claude", "p1"})});
  const auto& t = thread(p);
  EXPECT_EQ(t.thread_id.as_str(), "t1");
  EXPECT_EQ(t.workspace_id.as_str(), "ws_1");
  EXPECT_EQ(t.host_binding, (Hb{"claude", "p1"}));
  EXPECT_EQ(t.parent_thread_id, WorkspaceThreadId("wt_parent"));
  EXPECT_EQ(t.preview_slug, "slug");
  EXPECT_EQ(t.created_at, "T1");
  EXPECT_EQ(t.updated_at, "T1");
  EXPECT_FALSE(t.first_user_prompt);
  EXPECT_TRUE(t.agent_sessions.empty() && t.agents.empty() && t.turns.empty());
  EXPECT_EQ(t.status, ThreadStatus::Open);
  // Ids match exactly, case included: "T1" does not find "t1".
  EXPECT_EQ(find_thread(p, WorkspaceThreadId("T1")), nullptr);
}

// Event sequences on one thread and the state they leave.
TEST(ThreadProjectionTest, EventSequencesFoldIntoThreadState) {
  // Each case folds its events from nothing and checks thread "t1"; the name is put in the trace
  // so that a failure says which sequence broke.
  struct Case {
    const char* name;
    std::vector<ThreadEvent> events;
    std::function<void(const ThreadRecord&)> check;
  };
  const std::vector<Case> cases = {
      {"first prompt is kept, even when empty; a later one only stamps",
       {created("t1", "T1"), prompt("t1", "T2", ""), prompt("t1", "T3", "later")},
       [](const ThreadRecord& t) {
         // The comparison holds only for a prompt that is present and empty, so it shows both that
         // "" was stored and that "later" did not replace it.
         EXPECT_EQ(t.first_user_prompt, "");
         EXPECT_EQ(t.updated_at, "T3");
       }},
      {"host change replaces the binding, a missing profile included",
       {created("t1", "T1", {"codex", "p1"}), host("t1", "T2", {"claude", {}})},
       [](const ThreadRecord& t) {
         EXPECT_EQ(t.host_binding, (Hb{"claude", {}}));
         EXPECT_EQ(t.updated_at, "T2");
       }},
      {"a session seen again under its binding changes nothing; other bindings are new keys",
       {created("t1", "T1"), observed("T2", "codex", "p1", "s1"),
        observed("T3", "codex", "p1", "s1"), observed("T4", "codex", {}, "s1"),
        observed("T5", "codex", "p1", "s2")},
       [](const ThreadRecord& t) {
         // Four observations leave two keys: codex without a profile, holding s1, and codex with
         // p1, holding s1 and s2. Session ids are unique within a binding, not across the thread.
         ASSERT_EQ(t.agent_sessions.size(), 2u);
         // The absent profile orders first.
         EXPECT_EQ(t.agent_sessions.begin()->first, (Hb{"codex", {}}));
         const auto& p1 = t.agent_sessions.at(Hb{"codex", "p1"});
         ASSERT_EQ(p1.size(), 2u);
         // The sighting at T3 was dropped as a repeat, so the entry still carries the time of the
         // first one.
         EXPECT_EQ(p1[0], (ObservedAgentSession{"codex", "p1", "s1", "T2"}));
         EXPECT_EQ(p1[1].session_id, "s2");
         EXPECT_EQ(t.updated_at, "T5");
       }},
      {"a repeated session does not stamp",
       {created("t1", "T1"), observed("T2", "codex", {}, "s1"), observed("T3", "codex", {}, "s1")},
       [](const ThreadRecord& t) { EXPECT_EQ(t.updated_at, "T2"); }},
      {"a closing reason closes; closing again still stamps",
       {created("t1", "T1"), closed("t1", "T2", "user"), closed("t1", "T3", "")},
       [](const ThreadRecord& t) {
         // The second closing has an empty reason, which counts as a reason, so it closes again
         // and moves updated_at from T2 to T3.
         EXPECT_EQ(t.status, ThreadStatus::Closed);
         EXPECT_EQ(t.updated_at, "T3");
       }},
      {"web connection ends and a missing reason leave the thread as it was",
       {created("t1", "T1"), closed("t1", "T2", {}), closed("t1", "T3", "web idle timeout"),
        closed("t1", "T4", "web resume aborted")},
       [](const ThreadRecord& t) {
         EXPECT_EQ(t.status, ThreadStatus::Open);
         // None of the three closings reached the record, so the time of creation is still there.
         EXPECT_EQ(t.updated_at, "T1");
       }},
      {"a closed thread still changes but stays closed",
       {created("t1", "T1"), closed("t1", "T2", "done"), host("t1", "T3", {"claude", {}})},
       [](const ThreadRecord& t) {
         // Closing does not freeze the record: the later host change is applied and stamped, but
         // nothing in the fold sets the status back to Open.
         EXPECT_EQ(t.status, ThreadStatus::Closed);
         EXPECT_EQ(t.host_binding.agent_id, "claude");
         EXPECT_EQ(t.updated_at, "T3");
       }},
      {"a second turn of the same id replaces the turn and the agents it names",
       {created("t1", "T1"),
        turn_init("T2", turn("m1", {"a1", "a2"}),
                  {agent("a1", "m1", S::Ready), agent("a2", "m1", S::Ready)}),
        turn_init("T3", turn("m1", {"a1"}), {agent("a1", "m1", S::Running)})},
       [](const ThreadRecord& t) {
         // The turn is replaced as a whole, so its list shrinks from a1 and a2 to a1. The agent
         // map is merged instead, which is why a2 is still found below.
         EXPECT_EQ(t.turns.at("m1").agents, std::vector<ThreadAgentId>{ThreadAgentId("a1")});
         EXPECT_EQ(t.agents.at(ThreadAgentId("a1")).status, S::Running);
         EXPECT_TRUE(t.agents.contains(ThreadAgentId("a2")));
         EXPECT_EQ(t.updated_at, "T3");
       }},
      {"a status change without session keeps it and clears error and report",
       {created("t1", "T1"), turn_init("T2", turn("m1", {"a1"}), {agent("a1", "m1", S::Running)}),
        status("T3", "a1", S::Completed)},
       [](const ThreadRecord& t) {
         const auto& a = t.agents.at(ThreadAgentId("a1"));
         EXPECT_EQ(a.status, S::Completed);
         // "s-a1" is the session the agent builder derived from the id; the event carried none.
         EXPECT_EQ(a.session_id, "s-a1");
         EXPECT_FALSE(a.last_error);
         EXPECT_FALSE(a.report);
         EXPECT_EQ(a.updated_at, "T3");
         EXPECT_EQ(t.turns.at("m1").status, S::Completed);
         EXPECT_EQ(t.turns.at("m1").updated_at, "T3");
         EXPECT_EQ(t.updated_at, "T3");
       }},
      {"a status change sets the session, error and report it carries",
       {created("t1", "T1"), turn_init("T2", turn("m1", {"a1"}), {agent("a1", "m1", S::Running)}),
        status("T3", "a1", S::Error, "s-new", "boom", json::Json("text report"))},
       [](const ThreadRecord& t) {
         const auto& a = t.agents.at(ThreadAgentId("a1"));
         EXPECT_EQ(a.session_id, "s-new");
         EXPECT_EQ(a.last_error, "boom");
         EXPECT_EQ(a.report, json::Json("text report"));
         // a1 is the one agent in the turn's list, so its error becomes the turn's status in the
         // same event.
         EXPECT_EQ(t.turns.at("m1").status, S::Error);
       }},
      {"an agent whose turn is not in the thread changes alone",
       {created("t1", "T1"), turn_init("T2", turn("m1", {"a1"}), {agent("a1", "other", S::Ready)}),
        status("T3", "a1", S::Running)},
       [](const ThreadRecord& t) {
         EXPECT_EQ(t.agents.at(ThreadAgentId("a1")).status, S::Running);
         // m1 lists a1, but the change looks for the turn named by the agent's own turn_id,
         // "other". That turn does not exist, so m1 keeps its status and its T0 stamp while the
         // agent and the thread move on.
         EXPECT_EQ(t.turns.at("m1").status, S::Ready);
         EXPECT_EQ(t.turns.at("m1").updated_at, "T0");
         EXPECT_EQ(t.updated_at, "T3");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = project(c.events);
    c.check(thread(p));
  }
}

// The turn's status after one of its agents changes, over the statuses of the agents it lists.
TEST(ThreadProjectionTest, TurnStatusFollowsItsKnownAgents) {
  // The expected value is the turn's status after a0 receives statuses[0]; the other agents hold
  // theirs from the start.
  struct Case {
    std::vector<S> statuses;  // of the agents a0.. the thread holds, a0's set by the change
    bool unknown_listed;      // the turn also lists an agent the thread does not hold
    S expected;
  };
  const std::vector<Case> cases = {
      {{S::Error, S::Running}, false, S::Error},
      {{S::Running, S::Error}, false, S::Error},
      {{S::Running, S::Completed}, false, S::Running},
      {{S::Completed, S::Completed}, false, S::Completed},
      {{S::Completed, S::Ready}, false, S::Ready},
      {{S::Ready, S::Ready}, false, S::Ready},
      {{S::Completed}, true, S::Completed},
  };
  for (const auto& c : cases) {
    std::vector<std::string> listed;
    std::vector<ThreadAgent> agents;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      std::string id = "a" + std::to_string(i);
      listed.push_back(id);
      // a0 enters as Ready and gets its real status from the event, since a turn's status is
      // recomputed only on a status change. For {Running, Error} the turn begins with Ready and
      // Error, a0 turns Running, and the error still wins.
      agents.push_back(agent(id, "m1", i == 0 ? S::Ready : c.statuses[i]));
    }
    // "ghost" is listed but has no agent record, so the aggregate skips it and a completed a0
    // alone makes the turn completed.
    if (c.unknown_listed) listed.push_back("ghost");
    auto p = project({created("t1", "T1"), turn_init("T2", turn("m1", listed), agents),
                      status("T3", "a0", c.statuses[0])});
    EXPECT_EQ(thread(p).turns.at("m1").status, c.expected) << "first " << int(c.statuses[0]);
  }
  // A turn that lists no agent is ready, whatever its agents do.
  auto p =
      project({created("t1", "T1"), turn_init("T2", turn("m1", {}), {agent("a0", "m1", S::Ready)}),
               status("T3", "a0", S::Completed)});
  // a0 names m1 as its turn, so the aggregate does run, but over an empty list; a0 being completed
  // does not count.
  EXPECT_EQ(thread(p).turns.at("m1").status, S::Ready);
}

TEST(ThreadProjectionTest, RefusedEventsNameTheirThreadOrAgentAndChangeNothing) {
  // The latest time in the base is T2 and the events below use T9, so a stray stamp would break
  // the comparison with the base.
  const ThreadProjection base = project(
      {created("t1", "T1"), turn_init("T2", turn("m1", {"a1"}), {agent("a1", "m1", S::Ready)})});
  struct Case {
    ThreadEvent event;
    std::optional<std::string> error;  // none: accepted without change
  };
  const std::vector<Case> cases = {
      {created("t1", "T9", {"other", {}}), "thread t1 is already registered"},
      {prompt("t9", "T9", "hi"), "thread t9 does not exist"},
      {host("t9", "T9", {"x", {}}), "thread t9 does not exist"},
      {closed("t9", "T9", "user"), "thread t9 does not exist"},
      {status("T9", "a9", S::Running), "thread agent a9 does not exist"},
      // The agent map is keyed by the agents' own ids, not their agent CLI.
      {status("T9", "codex", S::Running), "thread agent codex does not exist"},
      {closed("t9", "T9", "web idle timeout"), std::nullopt},
      {closed("t9", "T9", {}), std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's changes from hiding or causing a difference in
    // the next.
    ThreadProjection p = base;
    auto applied = apply_event(p, c.event);
    if (c.error) {
      // This must stop the test on failure, because error() may not be called on a result that
      // succeeded.
      ASSERT_FALSE(applied.has_value()) << *c.error;
      EXPECT_EQ(applied.error().message(), *c.error);
    } else {
      EXPECT_TRUE(applied.has_value());
    }
    // Compares the whole projection, stamps included, for the refused events and for the two
    // closings that are accepted without effect.
    EXPECT_EQ(p, base) << c.error.value_or("accepted");
  }
}

TEST(ThreadProjectionTest, FoldStopsAtTheFirstRefusedEvent) {
  // The third event is refused because t3 was never created. The fourth would be refused too, as a
  // duplicate of t1, so the message shows which error ended the fold.
  auto p = project_events(
      {created("t1", "T1"), created("t2", "T2"), prompt("t3", "T3", "x"), created("t1", "T4")});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "thread t3 does not exist");
}

TEST(ThreadProjectionTest, ThreadsAreListedInByteOrderOfTheirIds) {
  auto p =
      project({created("b", "T1"), created("a", "T2"), created("B", "T3"), created("ab", "T4")});
  std::vector<std::string> ids;
  for (const auto& [id, record] : p.threads) ids.push_back(id.as_str());
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b"}));
}

}  // namespace
}  // namespace qb::workspace::threads
