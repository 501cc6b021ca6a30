/*
 * Fills both Qwen Code layouts for one workspace with good, damaged and duplicate files, then
 * checks the merged list. Ids beginning with "s" belong to the projects layout and those beginning
 * with "t" to the tmp layout, which lets the test check their relative order. Where a file has no
 * usable time, the number given to put() is expected back as the session's time.
 */
#include "core/launch_sessions/qwen.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/launch_sessions/reader_test_support.h"
#include "core/launch_sessions/session_files.h"

namespace qb::launch_sessions::qwen {
namespace {

using testing::brief;
using Lines = std::vector<std::string>;

class QwenSessions : public testing::ReaderTest {
 protected:
  // /work/app: projects layout under its project key, tmp layout under its SHA-256 name.
  const std::string projects = ".qwen/projects/-work-app/chats/";
  const std::string tmp = ".qwen/tmp/" + sha256_hex("/work/app") + "/chats/";
};

TEST_F(QwenSessions, BothLayoutsProjectsFirst) {
  // The second line "{}" must have no effect, as only the first line of a transcript is read.
  put(projects + "s1.jsonl",
      R"({"sessionId":"s1","type":"user","message":{"content":"add a login page"},)"
      R"("timestamp":"2025-03-01T12:00:00Z"})"
      "\n{}\n");
  put(projects + "f2.jsonl", R"({"sessionId":"s2","type":"assistant","message":{"content":"hi"}})",
      20);
  put(projects + "stem3.jsonl", "", 30);  // empty first line: named by the file
  put(projects + "stem4.jsonl", "{broken", 40);
  // Without a "sessionId" the file name s5 serves as the id, and a numeric "timestamp" is no valid
  // time, so 50 is expected.
  put(projects + "s5.jsonl",
      R"({"type":"user","message":{"parts":[{"text":"from parts"}]},"timestamp":5})", 50);
  // The projects layout takes only "jsonl" files, so s6 must not show up.
  put(projects + "s6.json", R"({"sessionId":"s6"})");
  // Repeats the id s1; its title "dup" must lose to "add a login page" from the projects layout.
  put(tmp + "session-1.json", R"({"sessionId":"s1","summary":"dup"})");
  put(tmp + "session-2.json", R"({"sessionId":"t2","summary":"  "})", 60);
  put(tmp + "session-3.json", R"({"sessionId":"t3","summary":"Summary",)"
                              R"("lastUpdated":"2025-03-01T12:00:00Z"})");
  // "lastUpdated" is present but unusable, and the good "timestamp" beside it must not be used
  // instead; the time is 70.
  put(tmp + "session-4.jsonl",
      R"({"sessionId":"t4","lastUpdated":17,"timestamp":"2025-03-01T12:00:00Z"})", 70);
  put(tmp + "session-5.jsonl", R"({"sessionId":"t5","timestamp":"2025-03-01T12:00:00Z"})");
  put(tmp + "session-6.json", "not json");
  put(tmp + "session-7.jsonl", R"({"id":"t7"})");
  put(tmp + "chat-1.json", R"({"sessionId":"chat"})");

  const auto entries = sessions_for_workspace("/work/app");
  Lines lines = brief(entries);
  // Projects entries come before tmp entries.
  const auto first_tmp =
      std::ranges::find_if(entries, [](const auto& e) { return e.session_id.starts_with("t"); });
  // Has to look at the unsorted entries, because sorting the lines below hides the order of the
  // layouts.
  EXPECT_TRUE(std::all_of(first_tmp, entries.end(),
                          [](const auto& e) { return e.session_id.starts_with("t"); }));
  // Directory iteration has no fixed order, so the lines are sorted before they are compared.
  std::ranges::sort(lines);
  EXPECT_EQ(lines, (Lines{"s1|add a login page|1740830400", "s2|app s2|20", "s5|from parts|50",
                          "stem3|app stem3|30", "stem4|app stem4|40", "t2|app t2|60",
                          "t3|Summary|1740830400", "t4|app t4|70", "t5|app t5|1740830400"}));
  for (const auto& e : entries) {
    EXPECT_EQ(e.agent_id, "qwen-code");
    EXPECT_EQ(e.workspace, "/work/app");
  }
}

}  // namespace
}  // namespace qb::launch_sessions::qwen
