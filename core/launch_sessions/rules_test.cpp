/*
 * Pins the text rules of the session listing with tables of inputs and expected results, then the
 * workspace normalisation and the JSON form of a channel's session info. The cases sit at the
 * edges of the rules: cuts inside multi-byte text, paths without a usable name, invalid bytes and
 * absent members. Each loop prints its input on failure, which identifies the row.
 */
#include "core/launch_sessions/rules.h"

#include <gtest/gtest.h>

#include "core/launch_sessions/entry.h"
#include "core/launch_sessions/observed_store.h"

namespace qb::launch_sessions {
namespace {

TEST(LaunchSessionsRules, SessionTitle) {
  const std::string hundred(100, 'x');
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The last row has 73 characters and keeps 72 of them, which are 73 bytes, so the limit is in
  // characters. "<command>ok" stays because it only resembles a dropped tag.
  const Case cases[] = {
      {" \t \n", std::nullopt},
      {"  fix\t\tthe \u3000 build\n", "fix the build"},
      {"<Command-Name>/clear</command-name>", std::nullopt},
      {"  <local-command-stdout>x", std::nullopt},
      {"<SYSTEM-REMINDER>", std::nullopt},
      {"<command>ok", "<command>ok"},
      {hundred, std::string(72, 'x')},
      {std::string(71, 'a') + "\u00e9\u00e9", std::string(71, 'a') + "\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(session_title(c.text), c.want) << c.text;
}

TEST(LaunchSessionsRules, MessageText) {
  struct Case {
    const char* json;
    std::optional<std::string> want;
  };
  // The second row shows that element order beats key order: "d" comes from an earlier element
  // than "t". In the third, a "text" that is a number is passed over for the "data" beside it.
  const Case cases[] = {
      {R"({"content":""})", ""},
      {R"({"content":[{"type":"image"},{"data":"d"},{"text":"t"}]})", "d"},
      {R"({"content":[{"text":5,"data":"d"}]})", "d"},
      {R"({"content":7,"parts":[{"text":"p"}]})", "p"},
      {R"({"content":[{"x":1}],"parts":[{"data":"q"}]})", "q"},
      {R"({"other":1})", std::nullopt},
      {R"(["content"])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto value = json::Json::parse(c.json);
    const auto got = message_text(value);
    // The result is a view into `value`, so it is copied to a string for the comparison while
    // `value` is still alive.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.json;
  }
}

TEST(LaunchSessionsRules, ShortIdAndFallbackTitle) {
  EXPECT_EQ(short_id("0123456789ab"), "01234567");
  EXPECT_EQ(short_id("abc"), "abc");
  // Five multi-byte characters and three digits make 8 characters in 14 bytes.
  EXPECT_EQ(short_id("\u00e4\u00f6\u00fc\u00df\u20ac12345"), "\u00e4\u00f6\u00fc\u00df\u20ac123");
  struct Case {
    std::string workspace;
    std::string want;
  };
  // Trailing "/" and "/." do not change the name, while a root, ".." or a name with invalid UTF-8
  // falls back to "Session".
  const Case cases[] = {
      {"/src/web", "web 01234567"},      {"/src/web/", "web 01234567"},
      {"/src/web/.", "web 01234567"},    {"/", "Session 01234567"},
      {"/src/..", "Session 01234567"},   {"", "Session 01234567"},
      {"/src/\xff", "Session 01234567"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fallback_title(c.workspace, "0123456789ab"), c.want) << c.workspace;
  }
}

TEST(LaunchSessionsRules, ProjectKeyAndWorkspaceTexts) {
  EXPECT_EQ(project_key("C:\\Users\\ann\\web"), "C--Users-ann-web");
  // Letters beyond ASCII are kept, but "_" and "." are replaced like the separators.
  EXPECT_EQ(project_key("/home/J\u00f6rg/\u65e5\u672c_2.x"), "-home-J\u00f6rg-\u65e5\u672c-2-x");

  std::unordered_set<std::string> set{"/keep"};
  const std::vector<std::filesystem::path> ws{"/a/", "/b\xff"};
  workspace_texts(ws, set);
  // The earlier member stays, "/a/" keeps its trailing slash, and the invalid byte turns into
  // U+FFFD.
  EXPECT_EQ(set, (std::unordered_set<std::string>{"/keep", "/a/", "/b\uFFFD"}));
}

TEST(LaunchSessionsRules, NormalizeWorkspace) {
  struct Case {
    std::string path, want;
  };
  // Outer blanks and trailing separators of both kinds go, yet a path made only of separators
  // keeps its first one. Letter case and the inner "//" stay as they are.
  const Case cases[] = {
      {" /src/web/ ", "/src/web"},
      {"C:\\src\\web\\\\", "C:\\src\\web"},
      {"C:\\", "C:"},
      {"/", "/"},
      {"\\//", "\\"},
      {"/A//b", "/A//b"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_workspace(c.path), c.want) << c.path;
}

TEST(LaunchSessionsRules, ChannelSessionInfoJson) {
  ChannelSessionInfo info{"w1",        "/src/web",
                          "t1",        {"claude", "Claude Code", "", std::nullopt},
                          "s1",        ChannelSessionStart::New,
                          std::nullopt};
  std::string out;
  info.write_json(out);
  // No "version", "profileId" or "updatedAt" key appears here; the second text has all three once
  // those members are set.
  EXPECT_EQ(out, R"({"workspaceId":"w1","workspacePath":"/src/web","threadId":"t1",)"
                 R"("agent":{"id":"claude","name":"Claude Code"},"sessionId":"s1","start":"new"})");
  info.agent.version = "1.2";
  info.agent.profile_id = "p";
  info.start = ChannelSessionStart::Resumed;
  info.updated_at = 42;
  out.clear();
  info.write_json(out);
  EXPECT_EQ(out, R"({"workspaceId":"w1","workspacePath":"/src/web","threadId":"t1",)"
                 R"("agent":{"id":"claude","name":"Claude Code","version":"1.2","profileId":"p"},)"
                 R"("sessionId":"s1","start":"resumed","updatedAt":42})");
}

}  // namespace
}  // namespace qb::launch_sessions
