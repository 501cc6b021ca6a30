/*
 * Tests that a thread log file is replayed into a projection and that appended events reach the
 * file. Most tests put raw text at path_, call load() and check either the resulting threads or
 * the exact error message. The cases run from a log that does not exist, through unusual but
 * accepted line layouts, to lines that fail to parse and events that parse but contradict earlier
 * ones.
 */
#include "core/workspace/threads/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/rt/runtime.h"
#include "core/testing/store_file_test.h"

namespace qb::workspace::threads {
namespace {

namespace stdfs = std::filesystem;

// The line comes without a line feed, so each test picks its own ending. The thread id is pasted
// in unescaped and must not need JSON escaping.
std::string created_line(const std::string& thread) {
  return R"({"event":"created","schema_version":1,"event_id":"e","occurred_at":"T1","thread_id":")" +
         thread + R"(","workspace_id":"w","host_binding":{"agent_id":"codex"}})";
}
std::string prompt_line(const std::string& thread, const std::string& at) {
  return R"({"event":"first_user_prompt_set","schema_version":1,"event_id":"e","occurred_at":")" +
         at + R"(","thread_id":")" + thread + R"(","prompt":"hi"})";
}

class ThreadStoreTest : public qb::testing::StoreFileTest {
 protected:
  ThreadStoreTest() : StoreFileTest("state/workspace-threads.jsonl") {}

  // A new ThreadStore on each call makes the result depend on the file at path_, not on a store
  // object used earlier in the test.
  std::expected<ThreadProjection, ThreadLoadError> load() {
    return runtime_.block_on(store::load_projection(ThreadStore(path_)));
  }
};

TEST_F(ThreadStoreTest, MissingLogLoadsEmptyAndAnAppendCreatesIt) {
  auto empty = load();
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->threads.empty());
  // Loading must leave the disk untouched: not even the parent folder may appear. The append below
  // has to create both folder and file.
  EXPECT_FALSE(stdfs::exists(path_.parent_path()));

  ThreadStore store(path_);
  // Appending goes through a copy to show that a copied store still addresses the same log.
  ThreadStore copy = store;
  auto event = ThreadEvent::created(WorkspaceThreadId("t1"), WorkspaceId("w"), {}, {},
                                    HostBinding{"codex", "p"});
  auto appended = runtime_.block_on(store::append_event(copy, event));
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  EXPECT_EQ(contents(), event.serialize() + "\n");

  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const ThreadRecord* t1 = find_thread(*loaded, WorkspaceThreadId("t1"));
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ(t1->host_binding, (HostBinding{"codex", "p"}));
}

// Blank and white-space lines, CR LF ends, a last line without line feed, and a torn tail.
TEST_F(ThreadStoreTest, ReplaysLogsWrittenByOtherHands) {
  // C2 A0 is a no-break space in UTF-8, so a line holding only that counts as blank. The torn tail
  // keeps 40 bytes of a prompt line, which cuts it inside the "schema_version" key.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"blank lines", created_line("t1") + "\n\n \t\n\xC2\xA0\n" + prompt_line("t1", "T2") + "\n"},
      {"CR LF", created_line("t1") + "\r\n" + prompt_line("t1", "T2") + "\r\n"},
      {"no final line feed", created_line("t1") + "\n" + prompt_line("t1", "T2")},
      {"torn tail", created_line("t1") + "\n" + prompt_line("t1", "T2") + "\n" +
                        prompt_line("t1", "T3").substr(0, 40)},
  };
  for (const auto& [name, text] : files) {
    put(text);
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << name << ": " << loaded.error().message();
    ASSERT_EQ(loaded->threads.size(), 1u) << name;
    // T2 shows that the prompt event was applied after the T1 creation and, in the torn case, that
    // the cut T3 event left no trace.
    EXPECT_EQ(loaded->threads.begin()->second.updated_at, "T2") << name;
  }
}

TEST_F(ThreadStoreTest, FirstBadLineFailsTheWholeLoadWithItsLineNumber) {
  const std::string ok = created_line("t1") + "\n\n";  // lines 1 and 2
  struct Case {
    std::string text;
    std::string message;  // after "failed to parse jsonl event at <path>:"
  };
  const std::vector<Case> cases = {
      {ok + "{\"event\":\n" + created_line("t2") + "\n",
       "3: EOF while parsing a value at line 1 column "},
      {ok + R"({"event":"opened"})" + "\n" + created_line("t2") + "\n",
       "3: unknown variant `opened`, expected one of `created`, `first_user_prompt_set`, "
       "`host_changed`, `agent_session_observed`, `multi_agent_turn_initialized`, "
       "`thread_agent_status_changed`, `closed` at line 1 column "},
      {ok + created_line("t2") + "x\n", "3: trailing characters at line 1 column "},
      {ok + R"(["created",1,"e","t","t2","w"])" + "\n",
       "3: invalid length 7, expected struct variant ThreadEvent::Created with 8 elements"},
      {"\xEF\xBB\xBF" + ok, "1: expected value at line 1 column "},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto loaded = load();
    ASSERT_FALSE(loaded.has_value()) << c.text;
    std::string prefix = "failed to parse jsonl event at " + path_.string() + ":";
    // Only the start of the message is compared, which leaves the column number that follows some
    // of the texts unchecked.
    EXPECT_EQ(loaded.error().message().substr(0, prefix.size() + c.message.size()),
              prefix + c.message);
  }

  // FF cannot occur in UTF-8. This is reported as a read error for the file as a whole, without a
  // line number.
  put(ok + "\xFF\n");
  auto invalid = load();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(),
            "jsonl io error at " + path_.string() + ": stream did not contain valid UTF-8");
}

TEST_F(ThreadStoreTest, EventThatDoesNotFitFailsTheLoad) {
  // Each line is valid by itself; the third fails because t1 already exists when it is replayed.
  // The message names the thread, not the path or line.
  put(created_line("t1") + "\n" + prompt_line("t1", "T2") + "\n" + created_line("t1") + "\n");
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "thread t1 is already registered");
}

}  // namespace
}  // namespace qb::workspace::threads
