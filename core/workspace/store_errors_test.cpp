/*
 * Pins the exact texts of the identifiers, store errors and load errors, so a change of wording,
 * quoting or variant order shows up as a failure. Errors are built directly from their
 * alternatives, with no store or file involved. The load error test then wraps such errors and
 * compares the outer text with the inner one.
 */
#include "core/workspace/store_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::workspace {
namespace {

using storage::jsonl::JsonlError;

TEST(StoreErrorsTest, IdentifiersDisplayBareAndDebugQuoted) {
  EXPECT_EQ(fmt::format("{}", WorkspaceId("ws_1")), "ws_1");
  EXPECT_EQ(WorkspaceId("ws_1").debug(), R"(WorkspaceId("ws_1"))");
  // An empty id still shows its quotes, so it stays visible in debug output.
  EXPECT_EQ(WorkspaceThreadId("").debug(), R"(WorkspaceThreadId(""))");
  EXPECT_EQ(ThreadAgentId("a\"b\\c\n").debug(), R"(ThreadAgentId("a\"b\\c\n"))");
  // Byte-wise order: upper case sorts before lower case, non-ASCII after ASCII.
  EXPECT_LT(WorkspaceId("B"), WorkspaceId("a"));
  // The first byte, C3, is above z (7A) only when bytes compare as unsigned; as signed char it
  // would be negative and sort first.
  EXPECT_LT(WorkspaceId("z"), WorkspaceId("\xC3\xA9"));
}

TEST(StoreErrorsTest, TextsAndDebugForms) {
  // Holds finished strings and not errors, so one loop can check two unrelated error types.
  struct Case {
    std::string display;
    std::string debug;
    std::string want_display;
    std::string want_debug;
  };
  // Wraps an alternative in its error type; the variant picks its index from the argument's type.
  auto ws = [](auto v) { return WorkspaceStoreError{std::move(v)}; };
  auto th = [](auto v) { return ThreadStoreError{std::move(v)}; };
  const auto dup_cwd = ws(WorkspaceStoreError::DuplicateCwd{"/home/u/proj", WorkspaceId("ws_a")});
  const auto dup_ws = ws(WorkspaceStoreError::DuplicateWorkspaceId{WorkspaceId("ws_a")});
  const auto unknown_ws = ws(WorkspaceStoreError::UnknownWorkspace{WorkspaceId("ws_b")});
  const auto dup_thread = th(ThreadStoreError::DuplicateThread{WorkspaceThreadId("wt_1")});
  const auto unknown_thread = th(ThreadStoreError::UnknownThread{WorkspaceThreadId("wt_2")});
  const auto unknown_agent = th(ThreadStoreError::UnknownThreadAgent{ThreadAgentId("ag")});
  const Case cases[] = {
      {dup_ws.message(), dup_ws.debug(), "workspace id ws_a is already registered",
       R"(DuplicateWorkspaceId { workspace_id: WorkspaceId("ws_a") })"},
      {dup_cwd.message(), dup_cwd.debug(), "cwd /home/u/proj is already bound to workspace ws_a",
       R"(DuplicateCwd { cwd: "/home/u/proj", existing_workspace_id: WorkspaceId("ws_a") })"},
      {unknown_ws.message(), unknown_ws.debug(), "workspace ws_b does not exist",
       R"(UnknownWorkspace { workspace_id: WorkspaceId("ws_b") })"},
      {dup_thread.message(), dup_thread.debug(), "thread wt_1 is already registered",
       R"(DuplicateThread { thread_id: WorkspaceThreadId("wt_1") })"},
      {unknown_thread.message(), unknown_thread.debug(), "thread wt_2 does not exist",
       R"(UnknownThread { thread_id: WorkspaceThreadId("wt_2") })"},
      {unknown_agent.message(), unknown_agent.debug(), "thread agent ag does not exist",
       R"(UnknownThreadAgent { agent_id: ThreadAgentId("ag") })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.display, c.want_display);
    EXPECT_EQ(c.debug, c.want_debug);
  }
  using WsKind = WorkspaceStoreError::Kind;
  using ThKind = ThreadStoreError::Kind;
  // kind() casts the variant index to the enum, so these checks fail if the order of the
  // alternatives and that of the Kind names drift apart.
  EXPECT_EQ(dup_ws.kind(), WsKind::DuplicateWorkspaceId);
  EXPECT_EQ(dup_cwd.kind(), WsKind::DuplicateCwd);
  EXPECT_EQ(unknown_ws.kind(), WsKind::UnknownWorkspace);
  EXPECT_EQ(dup_thread.kind(), ThKind::DuplicateThread);
  EXPECT_EQ(unknown_thread.kind(), ThKind::UnknownThread);
  EXPECT_EQ(unknown_agent.kind(), ThKind::UnknownThreadAgent);
}

// The literal is split after \xFF because a hex escape takes every hex digit that follows, and b
// is one. The expected message is split after \xBD for the same reason.
TEST(StoreErrorsTest, PathThatIsNotUnicodeIsShownWithReplacementCharacter) {
  const WorkspaceStoreError e{WorkspaceStoreError::DuplicateCwd{std::filesystem::path("/tmp/a\xFF"
                                                                                      "b"),
                                                                WorkspaceId("w")}};
  EXPECT_EQ(e.message(),
            "cwd /tmp/a\xEF\xBF\xBD"
            "b is already bound to workspace w");
  // In this raw string \xff is four plain characters: debug() spells the byte out, where message()
  // shows EF BF BD, the UTF-8 form of the replacement character.
  EXPECT_EQ(e.debug(),
            R"(DuplicateCwd { cwd: "/tmp/a\xffb", existing_workspace_id: WorkspaceId("w") })");
}

// Goes through both alternatives of both load errors; only debug() may add something, namely the
// Jsonl( ) or Store( ) around the inner text.
TEST(StoreErrorsTest, LoadErrorsAddNothingToTheInnerText) {
  const JsonlError parse{JsonlError::Deserialize{"/d/state/workspace-threads.jsonl", 7,
                                                 "missing field `event` at line 1 column 2"}};
  const ThreadLoadError from_log{parse};
  EXPECT_EQ(from_log.message(),
            "failed to parse jsonl event at /d/state/workspace-threads.jsonl:7: missing field "
            "`event` at line 1 column 2");
  EXPECT_EQ(from_log.chained(), from_log.message());
  EXPECT_EQ(from_log.kind(), ThreadLoadError::Kind::Jsonl);
  EXPECT_EQ(
      from_log.debug(),
      R"(Jsonl(Deserialize { path: "/d/state/workspace-threads.jsonl", line: 7, source: "missing field `event` at line 1 column 2" }))");

  // The inner ThreadStoreError is spelled out because detail holds the store error itself and not
  // its alternatives.
  const ThreadLoadError from_store{
      ThreadStoreError{ThreadStoreError::UnknownThread{WorkspaceThreadId("wt_9")}}};
  EXPECT_EQ(from_store.message(), "thread wt_9 does not exist");
  EXPECT_EQ(from_store.chained(), "thread wt_9 does not exist");
  EXPECT_EQ(from_store.kind(), ThreadLoadError::Kind::Store);
  EXPECT_EQ(from_store.debug(), R"(Store(UnknownThread { thread_id: WorkspaceThreadId("wt_9") }))");

  // The expected text relies on the platform's error number for permission_denied being 13, as on
  // Linux.
  const WorkspaceLoadError ws_io{JsonlError{JsonlError::Io{
      "/d/state/workspaces.jsonl", std::make_error_code(std::errc::permission_denied)}}};
  EXPECT_EQ(ws_io.message(),
            "jsonl io error at /d/state/workspaces.jsonl: Permission denied (os error 13)");
  EXPECT_EQ(ws_io.kind(), WorkspaceLoadError::Kind::Jsonl);
  const WorkspaceLoadError ws_store{
      WorkspaceStoreError{WorkspaceStoreError::UnknownWorkspace{WorkspaceId("ws_b")}}};
  EXPECT_EQ(ws_store.kind(), WorkspaceLoadError::Kind::Store);
  // A store error has no cause beneath it, so its chained text is just its message.
  EXPECT_EQ(ws_store.chained(), "workspace ws_b does not exist");
}

}  // namespace
}  // namespace qb::workspace
