// Test label: concurrent

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core/json/parse.h"
#include "core/launch_sessions/listing.h"
#include "core/testing/files.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/manager/manager_test_support.h"

namespace qb::workspace::manager {
namespace {

namespace stdfs = std::filesystem;
using launch_sessions::LaunchSessionEntry;
using threads::HostBinding;
using threads::ThreadEvent;

// Sessions of this agent come from the reader that SetUp registers under the same name, so the
// tests control the whole listing.
constexpr std::string_view kAgent = "fake-agent";

// The agent lists four sessions in every folder; threads of the workspace record more.
class ExternalSessionTest : public testing::ManagerTest {
 protected:
  // The data directory comes first, as the manager works in it. The host factory returns null, so
  // the tests rest on thread records and routes, not on answers from an agent.
  void SetUp() override {
    TempDataDirTest::SetUp();
    start_manager(ManagerOptions{[] { return std::shared_ptr<threads::runtime::ThreadHost>(); }});
    launch_sessions::register_session_reader(
        std::string(kAgent),
        {[](const stdfs::path& workspace, bool) {
           std::vector<LaunchSessionEntry> entries;
           auto add = [&](const char* id, std::optional<std::string> profile) {
             entries.push_back({std::string(kAgent), id, "", workspace.string(),
                                std::string(kAgent), std::move(profile), 1});
           };
           // The one entry with a profile: it shows the listing's profile being used when neither
           // the caller nor a recorded thread supplies one.
           add("listed01-aaaa", "p-listed");
           add("listed02-bbbb", std::nullopt);
           // These two ids share their first eight characters, so the short form twin0000 fits
           // both and only a full id picks one.
           add("twin0000-1", std::nullopt);
           add("twin0000-2", std::nullopt);
           return entries;
         },
         {}});
    stdfs::create_directories(root() / "proj");
    dir_ = root() / "proj";
    // Registered up front so that logged_thread can name the workspace id; openings in the same
    // folder then see those threads.
    workspace_ = run(manager_->register_workspace(dir_)).value();
  }
  // The reader is registered outside the fixture and would otherwise stay in place for the next
  // test.
  void TearDown() override {
    launch_sessions::unregister_session_reader(kAgent);
    ManagerTest::TearDown();
  }

  static RouteKey route(const std::string& chat) { return {"wecom", "bot", chat, {}, {}}; }

  std::expected<ThreadRuntimeHandle, ManagerError> open(
      const std::string& chat, const std::string& reference,
      std::optional<std::string> profile = std::nullopt) {
    return run(manager_->open_external_session(route(chat), std::string(kAgent), reference, dir_,
                                               std::move(profile)));
  }
  // A failed opening is recorded without stopping the test and gives a null handle, so callers
  // assert on the handle before using it.
  ThreadRuntimeHandle opened(const std::string& chat, const std::string& reference,
                             std::optional<std::string> profile = std::nullopt) {
    auto got = open(chat, reference, std::move(profile));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().chained());
    return got.value_or(nullptr);
  }
  // A logged thread of the workspace bound to `host`, holding `sessions` of the agent.
  void logged_thread(const std::string& id, HostBinding host,
                     const std::vector<std::string>& sessions, bool closed = false) {
    // The events go straight to the store, so the thread exists in the log without a running
    // runtime. Sessions are filed under kAgent even when the host is another agent; this is how a
    // codex thread comes to hold a session of this agent.
    append(ThreadEvent::created(WorkspaceThreadId(id), workspace_.workspace_id, {}, {}, host));
    for (const auto& s : sessions)
      append(ThreadEvent::agent_session_observed(WorkspaceThreadId(id), std::string(kAgent),
                                                 host.profile_id, s));
    if (closed) append(ThreadEvent::closed(WorkspaceThreadId(id), std::string("done")));
  }
  void append(const ThreadEvent& event) {
    // ASSERT leaves only this helper: a failed append marks the test as failed, but the caller
    // goes on.
    ASSERT_TRUE(run(threads::store::append_event(manager_->thread_store(), event)).has_value());
  }
  // The event names of the thread log, in order.
  std::vector<std::string> thread_log_events() {
    // The log holds the records of all threads in one file, so comparing the full list also proves
    // that nothing else was written.
    std::vector<std::string> out;
    for (const auto& line : qb::testing::read_lines(threads_log()))
      out.push_back(json::parse(line).value().at("event").get<std::string>());
    return out;
  }
  std::optional<WorkspaceThreadId> attached_thread(const std::string& chat) {
    auto found = run(manager_->find_route_attachment(route(chat))).value();
    if (!found) return std::nullopt;
    return found->thread_id;
  }

  stdfs::path dir_;
  Workspace workspace_;
};

TEST_F(ExternalSessionTest, BindsAListedSessionToANewThreadAndReusesThatThread) {
  // The blanks are trimmed and listed01 matches one listed id. No thread holds that session, so a
  // new thread is created with the host already chosen. That is why the log gets created and
  // agent_session_observed but no host_changed.
  auto first = opened("a", " listed01 ");
  ASSERT_TRUE(first);
  const auto status = first->status();
  EXPECT_EQ(status.agent_id, kAgent);
  EXPECT_EQ(status.profile_id, "p-listed");  // the listing's profile for the session
  EXPECT_EQ(status.workspace_id, workspace_.workspace_id);
  const auto thread = first->thread_snapshot();
  ASSERT_EQ(thread.agent_sessions.size(), 1u);
  EXPECT_EQ(thread.agent_sessions.begin()->second.at(0).session_id, "listed01-aaaa");
  EXPECT_EQ(thread_log_events(), (std::vector<std::string>{"created", "agent_session_observed"}));
  EXPECT_EQ(attached_thread("a"), status.thread_id);

  // The session is held now: another route reaches the same thread and nothing is written.
  auto again = opened("b", "listed01-aaaa");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status().thread_id, status.thread_id);
  // The recorded thread supplies the profile p-listed, which equals its current host, and the
  // session is already filed under that host. Neither condition for writing a record is met.
  EXPECT_EQ(thread_log_events().size(), 2u);
  EXPECT_EQ(attached_thread("b"), status.thread_id);

  // Another profile rebinds the host and files the session under it too; the running runtime
  // follows.
  auto other = opened("b", "listed01", " Other ");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status().thread_id, status.thread_id);
  // The requested profile is trimmed to Other. It differs from p-listed, which causes
  // host_changed, and nothing is filed under the new host yet, which causes the second
  // observation.
  EXPECT_EQ(thread_log_events(),
            (std::vector<std::string>{"created", "agent_session_observed", "host_changed",
                                      "agent_session_observed"}));
  EXPECT_EQ(other->status().profile_id, "Other");
  // The status above comes from the running runtime, this record from the log; both have to show
  // the new host.
  EXPECT_EQ(run(manager_->load_thread(status.thread_id)).value()->host_binding,
            (HostBinding{std::string(kAgent), std::string("Other")}));
}

TEST_F(ExternalSessionTest, ReferencesResolveToOneRecordedOrListedSession) {
  logged_thread("wt_qqqqq-1", {std::string(kAgent), std::nullopt}, {"recorded-1234"});
  logged_thread("wt_rrrrr-1", {"codex", std::nullopt}, {"other-0001"});
  // A session of codex itself in the same thread, so that thread holds sessions of two agents and
  // the lookup has to tell them apart.
  append(ThreadEvent::agent_session_observed(WorkspaceThreadId("wt_rrrrr-1"), "codex", {},
                                             "codexonly-1"));
  struct Case {
    std::string reference;
    std::string thread;  // the thread expected, "new" for a new one
    std::string session;
  };
  // The cases share one log and run in order. The two marked "new" each add a thread, which the
  // later cases must not confuse with the seeded ones.
  const Case cases[] = {
      {"recorded", "wt_qqqqq-1", "recorded-1234"},      // short form of a recorded session
      {"wt_qqqqq", "wt_qqqqq-1", "recorded-1234"},      // short form of its thread
      {" wt_qqqqq-1 ", "wt_qqqqq-1", "recorded-1234"},  // the thread id
      {"listed02", "new", "listed02-bbbb"},             // short form of a listed session
      {"twin0000-2", "new", "twin0000-2"},              // a full id the short form cannot tell
      {"other-0001", "wt_rrrrr-1", "other-0001"},       // held by a thread of another host
  };
  for (const auto& c : cases) {
    // One route serves every case, so each opening after the first also detaches it from the
    // thread of the case before.
    auto runtime = opened("r", c.reference);
    ASSERT_TRUE(runtime) << c.reference;
    const auto thread = runtime->thread_snapshot();
    if (c.thread == "new") {
      // The id of a new thread is not known in advance, so newness is shown by ruling out both
      // seeded threads.
      EXPECT_NE(thread.thread_id.as_str(), "wt_qqqqq-1") << c.reference;
      EXPECT_NE(thread.thread_id.as_str(), "wt_rrrrr-1") << c.reference;
    } else {
      EXPECT_EQ(thread.thread_id.as_str(), c.thread) << c.reference;
    }
    bool held = false;
    // All host keys are searched, because an opening may file the session under another host than
    // the one it was first recorded with. Matching the agent as well keeps a codex session from
    // counting.
    for (const auto& [key, observed] : thread.agent_sessions) {
      for (const auto& o : observed)
        held = held || (o.agent_id == kAgent && o.session_id == c.session);
    }
    EXPECT_TRUE(held) << c.reference;
  }
  // The thread of another host now also runs this agent on that session.
  EXPECT_EQ(
      run(manager_->load_thread(WorkspaceThreadId("wt_rrrrr-1"))).value()->host_binding.agent_id,
      kAgent);
}

TEST_F(ExternalSessionTest, UnresolvableReferencesFailWithNothingWritten) {
  // Two threads with the same short form wt_abcde, then a thread of another host without any
  // session, prepare the thread errors below.
  logged_thread("wt_abcde-1", {std::string(kAgent), std::nullopt}, {"held-1"});
  logged_thread("wt_abcde-2", {std::string(kAgent), std::nullopt}, {"held-2"});
  logged_thread("wt_zzzzz-1", {"codex", std::nullopt}, {});
  // Counted after seeding, so that only records written by the failing openings would change it.
  const auto lines = qb::testing::read_lines(threads_log()).size();
  // twin000 is one character shorter than the short form twin0000. It is reported as not found,
  // not as ambiguous, so an arbitrary prefix is no reference. An empty reference likewise matches
  // nothing, although it is a prefix of every id.
  const std::pair<std::string, std::string> cases[] = {
      {"twin0000", "session 'twin0000' is ambiguous; use the full session id"},
      {"wt_abcde", "thread 'wt_abcde' is ambiguous; use the full thread id"},
      {"wt_zzzzz-1", "thread 'wt_zzzzz-1' has no host session for agent 'fake-agent'"},
      {"twin000", "session 'twin000' was not found for agent 'fake-agent' in workspace " +
                      workspace_.cwd.string()},
      {"",
       "session '' was not found for agent 'fake-agent' in workspace " + workspace_.cwd.string()},
  };
  for (const auto& [reference, text] : cases) {
    auto failed = open("r", reference);
    ASSERT_FALSE(failed.has_value()) << reference;
    EXPECT_EQ(failed.error().chained(), text);
  }
  EXPECT_EQ(qb::testing::read_lines(threads_log()).size(), lines);
  // The binding comes before any work on the route, so a failed one leaves the route unattached.
  EXPECT_EQ(attached_thread("r"), std::nullopt);
}

TEST_F(ExternalSessionTest, ASessionOfAClosedThreadGoesOnInANewThreadWithItsHost) {
  logged_thread("wt_closed-1", {std::string(kAgent), std::string("p-old")}, {"gone-session"},
                /*closed=*/true);
  auto runtime = opened("r", "gone-session");  // not listed, but recorded
  ASSERT_TRUE(runtime);
  const auto status = runtime->status();
  // A closed thread is never the target, but it still counts as holding the session. This skips
  // the check against the listing, where gone-session is absent, and lets the new thread take over
  // the profile p-old.
  EXPECT_NE(status.thread_id.as_str(), "wt_closed-1");
  EXPECT_EQ(status.profile_id, "p-old");
}

TEST_F(ExternalSessionTest, MovesTheRouteOffItsThread) {
  // Gives the route a thread of its own first, so the next opening has an attachment to remove.
  auto before = run(manager_->open_route(route("r")));
  ASSERT_TRUE(before.has_value()) << before.error().chained();
  const auto old_thread = (*before)->status().thread_id;

  auto moved = opened("r", "listed02-bbbb");
  ASSERT_TRUE(moved);
  const auto new_thread = moved->status().thread_id;
  EXPECT_NE(new_thread, old_thread);
  EXPECT_EQ(attached_thread("r"), new_thread);
  EXPECT_TRUE(run(manager_->routes_for_thread(old_thread)).value().empty());
  EXPECT_EQ(run(manager_->routes_for_thread(new_thread)).value(),
            std::vector<RouteKey>{route("r")});

  // The web form attaches the thread's own web route and leaves the others alone.
  auto web = run(manager_->open_external_web_session(std::string(kAgent), "listed02", dir_, {}));
  ASSERT_TRUE(web.has_value()) << web.error().chained();
  // The open thread already holds the session, so the web form finds it again and creates none.
  EXPECT_EQ((*web)->status().thread_id, new_thread);
  // Spelled out by hand so that a change to the key's format shows up here; the chat id is the
  // thread id behind ws_.
  const RouteKey web_route{"web", "web", "ws_" + new_thread.as_str(), {}, {}};
  EXPECT_EQ(web_route_key(new_thread), web_route);
  // A set, since the order of the returned routes does not matter here.
  std::set<std::string> chats;
  const auto routes = run(manager_->routes_for_thread(new_thread)).value();
  for (const auto& r : routes) chats.insert(r.chat_id);
  EXPECT_EQ(chats, (std::set<std::string>{"r", web_route.chat_id}));
}

TEST_F(ExternalSessionTest, ConcurrentOpeningsOfOneSessionBindOneThread) {
  constexpr int kCallers = 6;
  std::vector<std::future<std::expected<ThreadRuntimeHandle, ManagerError>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    // The async policy puts each call on its own thread; a deferred call would run only inside
    // get(), one after another, and never compete. Even callers use the short form and odd ones
    // the full id, so both spellings must lead to the same thread.
    calls.push_back(std::async(std::launch::async, [this, i] {
      return open("c" + std::to_string(i), i % 2 ? "listed02-bbbb" : "listed02");
    }));
  }
  std::set<std::string> threads;
  for (auto& call : calls) {
    auto got = call.get();
    // Leaving early here is possible because the remaining futures wait for their calls when
    // destroyed, before the fixture is torn down.
    ASSERT_TRUE(got.has_value()) << got.error().chained();
    threads.insert((*got)->status().thread_id.as_str());
  }
  EXPECT_EQ(threads.size(), 1u);
  // Two records for six openings: the first to take the binding lock writes both, and the other
  // five read the log afterwards, find the thread and add nothing.
  EXPECT_EQ(thread_log_events(), (std::vector<std::string>{"created", "agent_session_observed"}));
  // Sharing a thread does not merge the routes: each caller's own route has to be attached to it.
  for (int i = 0; i < kCallers; ++i)
    EXPECT_EQ(attached_thread("c" + std::to_string(i))->as_str(), *threads.begin());
}

}  // namespace
}  // namespace qb::workspace::manager
