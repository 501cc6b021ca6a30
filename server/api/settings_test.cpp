/*
 * Calls the settings handlers on a settings file in the test's own folder and checks status, body,
 * entity tag and the bytes left on disk. A typical test writes the file, reads it with GET to
 * learn its revision, then sends a PUT or PATCH and reads again. Refusals are tables of requests
 * run against one unchanged file, so a case that wrote something would show up at its own row.
 */
#include "server/api/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs/atomic.h"
#include "core/fs/read.h"
#include "core/json/parse.h"
#include "server/api/answers_test_support.h"
#include "server/api/settings_secrets.h"

namespace qb::server::api {
namespace {

// The revision expected for the default document when no file exists. It is pinned as text, so a
// change to that default or to the way revisions are computed fails the first test.
constexpr std::string_view kFreshRevision =
    "c9beacbd16adee3629e3a467fa0eb07ff81945c6c709b0a7106ec07881957a1d";

class SettingsApi : public testing::HandlerTest {
 protected:
  // nullopt sends no If-Match header at all, which the handler answers differently (428) from a
  // header with a bad value (400).
  web_server::Response put(std::string body, std::optional<std::string> if_match) {
    http::Headers headers;
    if (if_match) headers.push_back({"If-Match", *if_match});
    return call(settings::put_settings, std::move(body), {}, std::move(headers));
  }
  static std::string etag(const web_server::Response& r) {
    return std::string(r.header("etag").value_or(""));
  }
  std::string file_text() const { return fs::read_file(settings_file()).value_or(""); }
};

TEST_F(SettingsApi, FreshFolderReadsDefaultAndFirstPutCreatesPrivateFile) {
  auto got = call(settings::get_settings);
  ASSERT_EQ(got.status, 200u);
  // Reading yields the default document without a file having been written by the test.
  EXPECT_EQ(got.body, R"({"workspaces":[]})");
  EXPECT_EQ(etag(got), "\"" + std::string(kFreshRevision) + "\"");

  // Upper-case hexadecimal digits name the same revision.
  std::string upper = etag(got);
  // Upper-casing leaves the quotes and the digits 0 to 9 alone, so just the letters a to f change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto replaced = put(R"({"workspaces":[],"theme":"dark"})", upper);
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_EQ(replaced.body, R"({"ok":true})");
  auto again = call(settings::get_settings);
  // "workspaces" still precedes "theme": members keep the order in which they were sent and are
  // not sorted.
  EXPECT_EQ(again.body, R"({"workspaces":[],"theme":"dark"})");
  // The tag a PUT returns must be the one the next GET shows, or a client could not chain its
  // edits.
  EXPECT_EQ(etag(replaced), etag(again));
  struct stat info {};
  ASSERT_EQ(::stat(settings_file().c_str(), &info), 0);
  // Masking with 0777 drops the file type bits from st_mode. 0600 leaves reading and writing to
  // the owner alone, as the file holds secrets in plain text.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The same unchanged body with its own revision is accepted and keeps the revision.
  auto same = put(again.body, etag(again));
  EXPECT_EQ(same.status, 200u);
  EXPECT_EQ(etag(same), etag(again));
}

TEST_F(SettingsApi, PutRefusalsComeInOrderAndWriteNothing) {
  ASSERT_TRUE(fs::write_atomic(settings_file(), R"({"a": 1})"));
  const std::string before = file_text();
  const std::string current = etag(call(settings::get_settings));
  // Well formed, so it passes the header check and is refused later, as a revision that is not the
  // current one.
  const std::string stale = "\"" + std::string(64, 'a') + "\"";
  struct Case {
    std::string body;
    std::optional<std::string> if_match;
    unsigned status;
    std::string text;
  };
  // Several rows are wrong in two ways to fix the order of the checks. "[1]" without a header
  // gives 400, not 428, so the body is judged first; the repeated key and the control character
  // both come with "*", yet their own texts are returned and not the one about If-Match.
  const Case cases[] = {
      {"[1]", std::nullopt, 400, "settings body must be a JSON object"},
      {R"("x")", "*", 400, "settings body must be a JSON object"},
      {"{}", std::nullopt, 428, "PUT /api/settings requires If-Match"},
      {"{}", "*", 400, "invalid If-Match header"},
      {"{}", "W/" + current, 400, "invalid If-Match header"},
      {"{}", " " + current, 400, "invalid If-Match header"},
      {"{}", current + ", " + current, 400, "invalid If-Match header"},
      {"{}", "\"" + std::string(64, 'g') + "\"", 400, "invalid If-Match header"},
      {"{}", stale, 412, "settings changed since the supplied If-Match revision"},
      {R"({"a":1,"a":2})", "*", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `a` at line 1 "
       "column 13"},
      {R"({"a\u0000b":1})", "*", 400, "settings keys must not contain control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + c.if_match.value_or("(none)"));
    auto answer = put(c.body, c.if_match);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.text);
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    // Of these refusals, the conflict is the one checked for a tag, and it must name the stored
    // document and not the revision the client sent.
    if (c.status == 412) {
      EXPECT_EQ(etag(answer), current);
    }
    EXPECT_EQ(file_text(), before);
  }
}

TEST_F(SettingsApi, PatchStatusesFollowTheFailure) {
  ASSERT_TRUE(fs::write_atomic(settings_file(), R"({"a": 1, "b": [1, 2]})"));
  const std::string before = file_text();
  struct Case {
    std::string body;
    unsigned status;
    std::string text_start;
  };
  // 400 stands for a patch that is malformed or would leave a root that is no object, 409 for one
  // that does not fit the document, and 422 for JSON the decoder rejects. In the third row the
  // "add" would succeed before the "test" fails, so the unchanged file shows that a patch applies
  // as a whole or not at all.
  const Case cases[] = {
      {R"({"op":"add","path":"/c","value":1})", 400, "invalid settings patch:"},
      {R"([{"op":"jump","path":"/c"}])", 400, "invalid settings patch:"},
      {R"([{"op":"add","path":"/c","value":1},{"op":"test","path":"/a","value":2}])", 409,
       "settings patch conflict:"},
      {R"([{"op":"remove","path":"/b/5"}])", 409, "settings patch conflict:"},
      {R"([{"op":"replace","path":"","value":[1]}])", 400,
       "settings patch must leave the root as a JSON object"},
      // The mask GET shows in place of a secret never replaces the secret.
      {R"([{"op":"add","path":"/tunnel","value":{"ngrok":{"auth_token":"********"}}}])", 400,
       "invalid settings patch: a secret cannot be set to its masked value"},
      {R"([{"op":"add","path":"/api_key","value":"********"}])", 400,
       "invalid settings patch: a secret cannot be set to its masked value"},
      // A repeated key is refused as in every other body, not read as its last value.
      {R"([{"op":"add","path":"/c","value":1,"value":2}])", 422,
       "Failed to deserialize the JSON body into the target type: [0]: duplicate field `value`"},
      {R"([{"op":"add","path":"/c","value":{"k":1,"k":2}}])", 422,
       "Failed to deserialize the JSON body into the target type: [0].value: duplicate field"},
      // A key with a control character would be stored as sent and read as another.
      {R"([{"op":"add","path":"/a\u0000b","value":1}])", 400,
       "settings keys must not contain control characters"},
      {R"([{"op":"add","path":"/c","value":{"x\ny":1}}])", 400,
       "settings keys must not contain control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = call(settings::patch_settings, c.body);
    EXPECT_EQ(answer.status, c.status);
    // Just the start is compared, which leaves the detail after each prefix open.
    EXPECT_TRUE(answer.body.starts_with(c.text_start)) << answer.body;
    EXPECT_EQ(file_text(), before);
  }

  // "test" holds because a is 1, then "/b/-" appends to the array, turning [1,2] into [1,2,3].
  auto patched =
      call(settings::patch_settings,
           R"([{"op":"test","path":"/a","value":1},{"op":"add","path":"/b/-","value":3}])");
  ASSERT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(patched.body, R"({"ok":true})");
  auto got = call(settings::get_settings);
  EXPECT_EQ(got.body, R"({"a":1,"b":[1,2,3]})");
  // PATCH returns the new revision too, so a client can go on with a PUT.
  EXPECT_EQ(etag(patched), etag(got));
}

TEST_F(SettingsApi, UnreadableFileAnswers500) {
  ASSERT_TRUE(fs::write_atomic(settings_file(), "{oops"));
  auto got = call(settings::get_settings);
  EXPECT_EQ(got.status, 500u);
  EXPECT_FALSE(got.body.empty());
  // The patch is valid in itself, so the 500 comes from the file that does not parse.
  auto patched = call(settings::patch_settings, R"([{"op":"add","path":"/a","value":1}])");
  EXPECT_EQ(patched.status, 500u);
  EXPECT_TRUE(patched.body.starts_with("parse " + settings_file().string() + ": ")) << patched.body;
  // The tag has the right form, so the request gets past the header check and fails on reading the
  // file, not on a mismatch.
  auto replaced = put("{}", "\"" + std::string(64, 'a') + "\"");
  EXPECT_EQ(replaced.status, 500u);
  EXPECT_TRUE(replaced.body.starts_with("parse ")) << replaced.body;
  // A file that cannot be parsed is left as it is, so its owner can still repair it by hand.
  EXPECT_EQ(file_text(), "{oops");
}

TEST_F(SettingsApi, SecretsAreMaskedAndAMaskSentBackKeepsThem) {
  ASSERT_TRUE(fs::write_atomic(settings_file(), R"({
    "tunnel": {"provider": "ngrok", "ngrok": {"auth_token": "ngrok-secret", "domain": "d"},
               "cloudflare": {"tunnel_token": "cf-secret"}},
    "search_tool": {"sources": {"brave": {"api_key": "brave-key", "enabled": true}}},
    "channels": {"bot": {"app_secret": "", "token": "bot-token"}}
  })"));
  auto got = call(settings::get_settings);
  ASSERT_EQ(got.status, 200u);
  // Searches the raw body and not just the known members, so a secret that turned up anywhere else
  // in the answer would be caught as well.
  for (const char* secret : {"ngrok-secret", "cf-secret", "brave-key", "bot-token"}) {
    EXPECT_EQ(got.body.find(secret), std::string::npos) << secret;
  }
  auto shown = json::parse(got.body);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)["tunnel"]["ngrok"]["auth_token"], kSecretMask);
  EXPECT_EQ((*shown)["tunnel"]["ngrok"]["domain"], "d");
  EXPECT_EQ((*shown)["channels"]["bot"]["app_secret"], "");  // nothing to hide

  // The client edits one value and sends the rest back as it saw it, masks included; the
  // cloudflare token is replaced by a new one.
  (*shown)["tunnel"]["ngrok"]["domain"] = "e";
  (*shown)["tunnel"]["cloudflare"]["tunnel_token"] = "cf-new";
  // Sends the tag of the GET that produced the masks. The handler restores secrets only while the
  // stored revision still equals it.
  auto replaced = put(json::to_compact(*shown), etag(got));
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  // Reads the stored document itself, since a GET would show masks again and could not tell a kept
  // secret from a lost one.
  json::Json stored = stored_settings();
  EXPECT_EQ(stored["tunnel"]["ngrok"]["auth_token"], "ngrok-secret");
  EXPECT_EQ(stored["tunnel"]["ngrok"]["domain"], "e");
  // The new token differs from the mask, so it replaces the old value while its neighbours are
  // restored.
  EXPECT_EQ(stored["tunnel"]["cloudflare"]["tunnel_token"], "cf-new");
  EXPECT_EQ(stored["search_tool"]["sources"]["brave"]["api_key"], "brave-key");
  EXPECT_EQ(stored["channels"]["bot"]["token"], "bot-token");
  struct stat info {};
  ASSERT_EQ(::stat(settings_file().c_str(), &info), 0);
  // The first test checks the mode of a file that PUT creates; this one checks it after an
  // existing file has been replaced.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The test writes no settings file first, so reloading without one has to count as success.
TEST_F(SettingsApi, SettingsReloadAnswersOk) {
  const auto answer = call(settings::reload_settings);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"ok":true})");
}

}  // namespace
}  // namespace qb::server::api
