/*
 * Checks how a reference typed by a user is turned into a full agent session id, first against
 * recorded threads and then against a plain list of ids. add_thread fills an in-memory projection,
 * and resolve queries it for workspace ws_1, by default under the codex binding without a profile.
 * The found, nothing and failed helpers build the three outcomes a lookup can have, so every
 * projection check compares whole results. No manager, log or running agent is involved.
 */
#include "core/workspace/manager/session_reference.h"

#include <gtest/gtest.h>

namespace qb::workspace::manager {
namespace {

using threads::HostBinding;
using threads::ObservedAgentSession;
using threads::ThreadProjection;
using threads::ThreadRecord;
using Result = std::expected<std::optional<std::string>, std::string>;

const HostBinding kCodex{"codex", std::nullopt};
const HostBinding kCodexWork{"codex", "work"};
const HostBinding kClaude{"claude", std::nullopt};
const WorkspaceId kWs("ws_1");

ObservedAgentSession seen(const HostBinding& b, std::string id, std::string at = "t0") {
  return {b.agent_id, b.profile_id, std::move(id), std::move(at)};
}

// Sessions are grouped by their own agent and profile, and within a group they keep the order
// given here. That order matters to the tie case, where the session recorded later wins.
void add_thread(ThreadProjection& p, std::string id, std::vector<ObservedAgentSession> sessions,
                threads::ThreadStatus status = threads::ThreadStatus::Open,
                std::string workspace = "ws_1") {
  ThreadRecord record;
  record.thread_id = WorkspaceThreadId(id);
  record.workspace_id = WorkspaceId(std::move(workspace));
  record.status = status;
  // The key copies the agent and profile out of the session before push_back moves it away.
  for (auto& s : sessions)
    record.agent_sessions[HostBinding{s.agent_id, s.profile_id}].push_back(std::move(s));
  // The id was copied into the record above, so it can be given up here as the map key.
  p.threads[WorkspaceThreadId(std::move(id))] = std::move(record);
}

Result resolve(const ThreadProjection& p, std::string_view ref, const HostBinding& key = kCodex) {
  return resolve_session_reference(p, kWs, key, ref);
}

Result found(std::string id) {
  return std::optional<std::string>(std::move(id));
}
// A miss is a success holding an empty optional, which keeps it distinct from the error that
// failed builds for an ambiguous reference.
Result nothing() {
  return std::optional<std::string>();
}
Result failed(std::string text) {
  return std::unexpected(std::move(text));
}

// The short form is exactly the first eight characters: 01234567 matches, while seven or nine
// characters of the same id do not.
TEST(SessionReference, RecordedSessionsByFullIdOrShortForm) {
  ThreadProjection p;
  add_thread(p, "wt_aaaaa111", {seen(kCodex, "0123456789-one"), seen(kClaude, "claude-77777")});
  add_thread(p, "wt_bbbbb222", {seen(kCodex, "0123456789-one"), seen(kCodexWork, "9999aaaa-x")},
             threads::ThreadStatus::Closed);
  add_thread(p, "wt_ccccc333", {seen(kCodex, "elsewhere-1")}, threads::ThreadStatus::Open, "ws_2");

  EXPECT_EQ(resolve(p, "01234567"), found("0123456789-one"));  // same id in two threads: one
  EXPECT_EQ(resolve(p, "0123456789-one"), found("0123456789-one"));
  EXPECT_EQ(resolve(p, "0123456"), nothing());             // shorter than the short form
  EXPECT_EQ(resolve(p, "012345678"), nothing());           // longer, and not the whole id
  EXPECT_EQ(resolve(p, "9999aaaa"), found("9999aaaa-x"));  // another profile, closed thread
  EXPECT_EQ(resolve(p, "claude-7"), nothing());            // another agent's session never matches
  EXPECT_EQ(resolve(p, "elsewher"), nothing());            // another workspace
}

// Two sessions share the short form abcdefgh. The one under the requested binding is preferred,
// and a binding that owns neither gets the ambiguity error.
TEST(SessionReference, ExactKeyWinsThenAmbiguityStops) {
  ThreadProjection p;
  add_thread(p, "wt_1", {seen(kCodex, "abcdefgh-exact"), seen(kCodexWork, "abcdefgh-other")});
  EXPECT_EQ(resolve(p, "abcdefgh"), found("abcdefgh-exact"));
  EXPECT_EQ(resolve(p, "abcdefgh", kCodexWork), found("abcdefgh-other"));
  EXPECT_EQ(resolve(p, "abcdefgh", HostBinding{"codex", "third"}),
            failed("session 'abcdefgh' is ambiguous; use the full session id"));

  // Now the exact key itself holds two different matches, so preferring it no longer settles the
  // choice.
  add_thread(p, "wt_2", {seen(kCodex, "abcdefgh-second")});
  EXPECT_EQ(resolve(p, "abcdefgh"),
            failed("session 'abcdefgh' is ambiguous; use the full session id"));
}

// Thread ids also have an eight-character short form, such as wt_abcde for wt_abcde-1111. Being
// closed does not hide a thread.
TEST(SessionReference, ThreadIdsNameTheirLatestSession) {
  ThreadProjection p;
  add_thread(p, "wt_abcde-1111",
             {seen(kCodexWork, "s-old", "2026-01-02"), seen(kCodexWork, "s-new", "2026-01-03"),
              seen(kCodex, "s-late", "2026-01-04"), seen(kCodex, "s-tie", "2026-01-04"),
              seen(kClaude, "c-1", "2026-02-01")},
             threads::ThreadStatus::Closed);
  add_thread(p, "wt_xyzzy-1", {seen(kClaude, "c-2")});
  add_thread(p, "wt_xyzzy-2", {});

  EXPECT_EQ(resolve(p, "wt_abcde-1111"), found("s-tie"));  // last under the exact key
  // The requested profile outranks recency: s-new is from 01-03, although the other codex profile
  // has sessions from 01-04.
  EXPECT_EQ(resolve(p, "wt_abcde", kCodexWork), found("s-new"));
  // No session under the key: the agent's latest by time, the later recorded on a tie.
  EXPECT_EQ(resolve(p, "wt_abcde", HostBinding{"codex", "p9"}), found("s-tie"));
  // A matched thread without a session of the requested agent is an error, not a miss.
  EXPECT_EQ(resolve(p, "wt_xyzzy-1"),
            failed("thread 'wt_xyzzy-1' has no host session for agent 'codex'"));
  // Ambiguity is reported even though neither of the two threads has a codex session.
  EXPECT_EQ(resolve(p, "wt_xyzzy"),
            failed("thread 'wt_xyzzy' is ambiguous; use the full thread id"));
}

// A full id is matched even when its short form is shared, and text that matches nothing comes
// back unchanged.
TEST(SessionReference, ListingIsTheLastResort) {
  const std::vector<std::string> listed{"feedbeef-1", "cafebabe-1", "cafebabe-2"};
  EXPECT_EQ(resolve_listed_reference(listed, "feedbeef"), "feedbeef-1");
  EXPECT_EQ(resolve_listed_reference(listed, "cafebabe-2"), "cafebabe-2");
  EXPECT_EQ(resolve_listed_reference(listed, "cafebabe").error(),
            "session 'cafebabe' is ambiguous; use the full session id");
  EXPECT_EQ(resolve_listed_reference(listed, "typed-as-is"), "typed-as-is");
}

}  // namespace
}  // namespace qb::workspace::manager
