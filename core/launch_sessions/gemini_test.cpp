/*
 * Lays out Gemini project folders in a test home and checks which chat files are listed and where
 * their titles and times come from. The cases cover content against prompt log, the named folder
 * against the hash folder, and the merge rule of the log on its own.
 */
#include "core/launch_sessions/gemini.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/launch_sessions/reader_test_support.h"
#include "core/launch_sessions/session_files.h"

namespace qb::launch_sessions::gemini {
namespace {

using testing::brief;
using Lines = std::vector<std::string>;

class GeminiSessions : public testing::ReaderTest {
 protected:
  // The name of the folder that the listing derives from the workspace text when projects.json
  // gives none.
  const std::string hash = sha256_hex("/src/web");
  Lines listed() const { return brief(sessions_for_workspace("/src/web")); }
  // Directory order is unspecified, so results from several files are compared in sorted form.
  Lines sorted() const {
    auto lines = listed();
    std::ranges::sort(lines);
    return lines;
  }
};

TEST_F(GeminiSessions, ChatFilesAndPromptLog) {
  const std::string dir = ".gemini/tmp/" + hash + "/";
  // The tagged first message gives no title, so the second one does. Its time, midnight at +02:00,
  // is 22:00 UTC of the day before, or 1735768800, still later than the first record's. The third
  // has no timestamp and changes nothing; the model record and the numeric id are skipped.
  put(dir + "logs.json", R"([
    {"type":"user","sessionId":"1a2b3c4d-full","message":"<system-reminder>x","timestamp":"2025-01-01T00:00:00Z"},
    {"type":"user","sessionId":"1a2b3c4d-full","message":"first real prompt","timestamp":"2025-01-02T00:00:00+02:00"},
    {"type":"user","sessionId":"1a2b3c4d-full","message":"second prompt"},
    {"type":"model","sessionId":"ffff0000-x","message":"not a prompt"},
    {"type":"user","sessionId":7,"message":"no id"}
  ])");
  // Described from the log without being opened (its content would not parse).
  put(dir + "chats/session-2025-06-01T10-00-1a2b3c4d.jsonl", "broken", 5);
  // A whole chat file wins over the log.
  put(dir + "chats/session-2025-06-02T10-00-aaaa1111.json",
      R"({"sessionId":"aaaa1111-json","summary":"Summary title","lastUpdated":"2025-03-01T12:00:00Z"})");
  // The model's message and the blank part are passed over on the way to the title. A time before
  // 1970 counts as absent, so the file time 77 is listed.
  put(dir + "chats/session-2025-06-03T10-00-bbbb2222.json",
      R"({"sessionId":"bbbb2222-json","messages":[{"type":"gemini","content":[{"text":"no"}]},
          {"type":"user","content":[{"text":"  "},{"text":"from messages"}]}],
          "lastUpdated":"1969-12-31T23:59:59Z"})",
      77);
  // No title comes from this content, so the entry gets the folder name and the first 8 characters
  // of the id.
  put(dir + "chats/session-2025-06-04T10-00-cccc3333.json",
      R"({"sessionId":"cccc3333-json","messages":[{"type":"user","content":"plain string"}]})", 88);
  // The content does not parse and the log has no "dddd4444", so nothing describes this file.
  put(dir + "chats/session-2025-06-05T10-00-dddd4444.json", "not json", 99);
  // The log does not know this session, so its first line is read; that gives id and time but no
  // title.
  put(dir + "chats/session-2025-06-06T10-00-eeee5555.jsonl",
      "{\"sessionId\":\"eeee5555-head\",\"lastUpdated\":\"2025-03-01T12:00:00Z\"}\n{}\n");
  // Left out for the missing "session-" prefix, and the next file for its extension.
  put(dir + "chats/chat-1.json", R"({"sessionId":"chat"})");
  put(dir + "chats/session-1.txt", R"({"sessionId":"txt"})");

  EXPECT_EQ(sorted(),
            (Lines{"1a2b3c4d-full|first real prompt|1735768800",
                   "aaaa1111-json|Summary title|1740830400", "bbbb2222-json|from messages|77",
                   "cccc3333-json|web cccc3333|88", "eeee5555-head|web eeee5555|1740830400"}));
}

TEST_F(GeminiSessions, ProjectNameAndHashFoldersAreBothRead) {
  const auto chat = [](std::string_view id) {
    return R"({"sessionId":")" + std::string(id) + R"(","lastUpdated":"2025-03-01T12:00:00Z"})";
  };
  // The second name holds separators and is refused, which leaves only the hash folder for
  // "/src/api".
  put(".gemini/projects.json", R"({"projects":{"/src/web":"web","/src/api":"../../escape"}})");
  put(".gemini/tmp/web/chats/session-a-11111111.json", chat("shared"));
  put(".gemini/tmp/web/chats/session-b-22222222.json", chat("named-only"));
  put(".gemini/tmp/" + hash + "/chats/session-c-33333333.json", chat("shared"));
  // The hash folder sorts first (a hexadecimal digit before "w"): the shared session is listed
  // once, from there.
  const auto entries = sessions_for_workspace("/src/web");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].session_id, "shared");
  EXPECT_EQ(entries[1].session_id, "named-only");

  // A project name that would lead out of ~/.gemini/tmp is not followed.
  put(".gemini/tmp/../../escape/chats/session-d-44444444.json", chat("escaped"));
  // The file lies exactly where the refused name leads, and no hash folder exists for this
  // workspace, so any entry would mean the name had been followed.
  EXPECT_TRUE(sessions_for_workspace("/src/api").empty());
}

TEST_F(GeminiSessions, ProjectsFileNamingTheHashFolderReadsItOnce) {
  // Both candidates are the same folder name here and collapse into one.
  put(".gemini/projects.json", R"({"projects":{"/src/web":")" + hash + "\"}}");
  put(".gemini/tmp/" + hash + "/chats/session-a-11111111.json", R"({"sessionId":"only"})", 3);
  EXPECT_EQ(listed(), (Lines{"only|web only|3"}));
}

TEST_F(GeminiSessions, LogMergeKeepsFirstTitleAndLatestTime) {
  LogSummary summary;
  // The first call sets id and time but no title, the second adds the title while its earlier time
  // 5 loses to 10, and the third finds every field settled.
  merge_log_record(summary, "k", "id-1", std::nullopt, 10);
  merge_log_record(summary, "k", "id-2", "title", 5);
  merge_log_record(summary, "k", "id-3", "later", std::nullopt);
  EXPECT_EQ(summary["k"].session_id, "id-1");
  EXPECT_EQ(summary["k"].title, "title");
  EXPECT_EQ(summary["k"].latest, 10u);
}

}  // namespace
}  // namespace qb::launch_sessions::gemini
