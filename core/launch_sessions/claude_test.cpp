/*
 * Builds transcripts and a history file under the fixture's home folder and checks which sessions
 * are listed, with what title and time. Small helpers write single JSON lines, and listed() turns
 * the result into sorted "id|title|time" texts to compare. The last test calls transcript_title
 * directly to check each window by itself.
 */
#include "core/launch_sessions/claude.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/launch_sessions/reader_test_support.h"

namespace qb::launch_sessions::claude {
namespace {

using testing::brief;
using Lines = std::vector<std::string>;

std::string ai_title(std::string_view title, std::optional<std::string_view> session = {}) {
  std::string line = R"({"type":"ai-title","aiTitle":")" + std::string(title) + "\"";
  if (session) line += R"(,"sessionId":")" + std::string(*session) + "\"";
  return line + "}\n";
}

std::string history(std::string_view project, std::string_view session, std::string_view display,
                    std::string_view timestamp) {
  // The timestamp goes in unquoted, so that cases can pass numbers such as 1.5 and -5.
  return R"({"project":")" + std::string(project) + R"(","sessionId":")" + std::string(session) +
         R"(","display":")" + std::string(display) + R"(","timestamp":)" + std::string(timestamp) +
         "}\n";
}

class ClaudeSessions : public testing::ReaderTest {
 protected:
  // Transcripts of /src/web live in the folder of its project key.
  std::filesystem::path transcript(std::string_view name, std::string_view content,
                                   std::uint64_t mtime = 1000) const {
    return put(".claude/projects/-src-web/" + std::string(name), content, mtime);
  }
  Lines listed() const {
    auto lines = brief(sessions_for_workspace("/src/web"));
    // Directory order is unspecified, so the lines are sorted before comparing.
    std::ranges::sort(lines);
    return lines;
  }
};

TEST_F(ClaudeSessions, TitlesAndTimesFromTranscriptsAndHistory) {
  // Longer than the 65536-byte window, so the end window of s-start misses its title and the start
  // window must supply it.
  const std::string filler(70'000, ' ');
  transcript("s-end.jsonl", ai_title("Early", "s-end") + "{}\n" + ai_title("Late") +
                                ai_title("Other session", "zzz"));
  transcript("s-start.jsonl", ai_title("From the start", "s-start") + "{\"x\":\"" + filler +
                                  "\"}\n" + filler + "\n{}\n");
  transcript("s-history.jsonl", "{\"type\":\"user\"}\n", 2000);
  transcript("s-none.jsonl", "not json\n", 3000);
  transcript("s-upper.JSONL", "");
  transcript("s-json.json", "");
  // For s-end the title comes from the transcript but the time from here: 1000000000001
  // milliseconds become 1000000000. For s-none only the last entry has the exact project; it gives
  // the title "x", but -5 is no usable time, so the file's 3000 stands.
  put(".claude/history.jsonl",
      history("/src/web", "s-history", "<command-name>/clear</command-name>", "1700000000000") +
          history("/src/web", "s-history", "  add   a login page ", "1700000500") +
          history("/src/web", "s-history", "later prompt", "1.5") +
          history("/src/web/", "s-none", "trailing slash", "1800000000") +
          history("/SRC/web", "s-none", "other case", "1800000000") +
          history("/src/web", "s-end", "ignored for the title", "1000000000001") +
          history("/src/web", "s-none", "x", "-5") + "garbage\n");

  EXPECT_EQ(listed(), (Lines{"s-end|Late|1000000000", "s-history|add a login page|1700000500",
                             "s-none|x|3000", "s-start|From the start|1000"}));
}

TEST_F(ClaudeSessions, ProjectFolderDecidesWhatIsListed) {
  put(".claude/history.jsonl", history("/src/web", "h1", "prompt", "5"));
  EXPECT_TRUE(listed().empty());  // no transcript folder: nothing, whatever the history holds
  transcript("h1.jsonl", "");
  transcript("x/nested.jsonl", "");  // only the top level counts
  EXPECT_EQ(listed(), (Lines{"h1|prompt|5"}));
}

TEST_F(ClaudeSessions, HistoryStopsAtAnUnreadableLine) {
  transcript("a.jsonl", "", 7);
  transcript("b.jsonl", "", 8);
  put(".claude/history.jsonl", history("/src/web", "a", "first", "10") + "bad \xff line\n" +
                                   history("/src/web", "b", "second", "20"));
  // The invalid byte ends the history before b's line, so b gets the fallback title "web b" and
  // its file time 8.
  EXPECT_EQ(listed(), (Lines{"a|first|10", "b|web b|8"}));
}

TEST_F(ClaudeSessions, TranscriptWindows) {
  // Pushes the title record out of the end window while it stays within the start window.
  const std::string big(140'000, 'x');
  const auto file = transcript("w.jsonl", ai_title("Head", "w") + "{\"pad\":\"" + big + "\"}\n");
  EXPECT_EQ(transcript_title(file, "w", true), std::nullopt);
  EXPECT_EQ(transcript_title(file, "w", false), "Head");
  // The record names session w, so it gives no title when asked for another id.
  EXPECT_EQ(transcript_title(file, "other", false), std::nullopt);
  EXPECT_EQ(transcript_title(home() / "missing.jsonl", "w", false), std::nullopt);
}

}  // namespace
}  // namespace qb::launch_sessions::claude
