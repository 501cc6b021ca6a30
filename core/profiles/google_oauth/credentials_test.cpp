/*
 * Checks how the Google OAuth credentials record is parsed, written, tested for expiry and
 * reported. The first tests work on text and records in memory and need no fixture. The later ones
 * derive from a fixture that gives each test a temporary data folder and an environment without
 * the two client variables, then put a file at credentials_path() and look at what the readers
 * make of it. No test here contacts the token endpoint.
 */
#include "core/profiles/google_oauth/credentials.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/config/settings_test_support.h"
#include "core/testing/files.h"

namespace qb::profiles::google_oauth {
namespace {

// The largest expiry a record can hold; the tests use it as the value that saturating sums must
// stop at.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Tests that touch the environment or the data folder use this fixture, because
// credentials_path(), client_config() and status() take no folder or environment as an argument.
class GoogleOAuthFiles : public config::testing::TempDataDirTest {
 protected:
  // The base class is set up first, then both client variables are unset, so that values from the
  // shell running the tests cannot replace the stored client.
  void SetUp() override {
    TempDataDirTest::SetUp();
    env_.set(std::string(kClientIdVar), std::nullopt);
    env_.set(std::string(kClientSecretVar), std::nullopt);
  }
  // Writes the text directly instead of through to_pretty_json, which lets a test store broken or
  // badly typed content.
  void store(std::string_view text) const { qb::testing::write_file(credentials_path(), text); }
};

// An array is read by position in field order: "id", null, "at" fill client_id, client_secret and
// access_token, and the fields past its end stay empty. Unknown keys such as id_token are skipped,
// and null means absent.
TEST(GoogleOAuthCredentialsText, ReadsObjectsArraysAndNulls) {
  struct Case {
    std::string_view text;
    GoogleOAuthCredentials want;
  };
  const Case cases[] = {
      {R"({"client_id":"id","access_token":"at","expiry_date":1700000000000,"id_token":"x"})",
       {.client_id = "id", .access_token = "at", .expiry_date = 1700000000000}},
      {R"(["id", null, "at"])", {.client_id = "id", .access_token = "at"}},
      {R"({"client_id":null,"scope":null,"expiry_date":null})", {}},
      {" {}\n\t", {}},
  };
  for (const auto& c : cases) {
    auto got = parse_credentials(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Each text breaks one rule: a repeated key, a wrong type, a negative, fractional or quoted
// expiry, content after the record, or a top level that is neither object nor array.
TEST(GoogleOAuthCredentialsText, RejectsWhatIsNotOneWellTypedRecord) {
  for (std::string_view text : {
           R"({"access_token":"a","access_token":"b"})",
           R"({"access_token":5})",
           R"({"expiry_date":-1})",
           R"({"expiry_date":1.5})",
           R"({"expiry_date":"1700000000000"})",
           R"({} {})",
           R"({} x)",
           R"("text")",
       }) {
    EXPECT_FALSE(parse_credentials(text)) << text;
  }
}

// The largest 64-bit expiry must be written digit for digit; passing through a double would round
// it and the round trip below would fail.
TEST(GoogleOAuthCredentialsText, WritesPrettyInTableOrderAndEmptyAsBraces) {
  const GoogleOAuthCredentials full{.client_id = "id",
                                    .client_secret = "s\"é",
                                    .access_token = "at",
                                    .refresh_token = "rt",
                                    .token_type = "Bearer",
                                    .scope = "a b",
                                    .expiry_date = kMax};
  EXPECT_EQ(credentials_text(full),
            "{\n  \"client_id\": \"id\",\n  \"client_secret\": \"s\\\"é\",\n  \"access_token\": "
            "\"at\",\n  \"refresh_token\": \"rt\",\n  \"token_type\": \"Bearer\",\n  \"scope\": "
            "\"a b\",\n  \"expiry_date\": 18446744073709551615\n}");
  EXPECT_EQ(parse_credentials(credentials_text(full)), full);
  EXPECT_EQ(credentials_text({}), "{}");
}

// Only access_token is required. A null token_type reads as absent, while a negative expires_in
// rejects the whole answer instead of being dropped.
TEST(GoogleOAuthCredentialsText, TokenResponseNeedsAnAccessToken) {
  auto answer = parse_token_response(
      R"({"access_token":"at","expires_in":3599,"token_type":null,"id_token":"x"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (TokenResponse{.access_token = "at", .expires_in = 3599}));
  EXPECT_FALSE(parse_token_response(R"({"expires_in":3599})"));
  EXPECT_FALSE(parse_token_response(R"({"access_token":"at","expires_in":-5})"));
}

TEST(GoogleOAuthCredentialsToken, UsableOnlyWellBeforeItsExpiry) {
  constexpr std::uint64_t now = 1'700'000'000'000;
  struct Case {
    std::optional<std::string> token;
    std::optional<std::uint64_t> expiry;
    std::uint64_t now;
    std::optional<std::string> want;
  };
  // The margin is strict: a token with exactly 60,000 ms left is refused and one with 60,001 ms
  // left is returned. Without an expiry the token counts as lasting, provided that it is not blank
  // after trimming.
  const Case cases[] = {
      {"at", now + 120'000, now, "at"},
      {"at", now + 60'000, now, std::nullopt},
      {"at", now + 60'001, now, "at"},
      {"  at\n", std::nullopt, now, "at"},
      {"   ", std::nullopt, now, std::nullopt},
      {std::nullopt, std::nullopt, now, std::nullopt},
      // now + 60 s saturates instead of wrapping round to a small number.
      {"at", kMax, kMax - 10, std::nullopt},
  };
  for (const auto& c : cases) {
    GoogleOAuthCredentials record{.access_token = c.token, .expiry_date = c.expiry};
    EXPECT_EQ(record.usable_access_token(c.now), c.want)
        << c.token.value_or("<none>") << " " << c.expiry.value_or(0);
  }
}

TEST(GoogleOAuthCredentialsToken, RecordFromAnAnswerSaturatesItsExpiry) {
  const GoogleOAuthClient client{"id", "secret"};
  // The clock is read before and after the call, so the expiry can be bounded from both sides
  // without knowing the exact moment the record was built: 3600 s must land between before +
  // 3,600,000 and the later reading + 3,600,000.
  const auto before = now_millis();
  auto record = GoogleOAuthCredentials::from_token_response(
      {.access_token = "at", .expires_in = 3600, .refresh_token = "rt"}, client);
  EXPECT_EQ(record.client_id, "id");
  EXPECT_EQ(record.client_secret, "secret");
  EXPECT_EQ(record.refresh_token, "rt");
  ASSERT_TRUE(record.expiry_date);
  EXPECT_GE(*record.expiry_date, before + 3'600'000);
  EXPECT_LE(*record.expiry_date, now_millis() + 3'600'000);

  // kMax / 999 seconds times 1000 is already larger than 64 bits can hold, so this covers the
  // multiplication to milliseconds and not just the addition of the current time.
  auto huge = GoogleOAuthCredentials::from_token_response(
      {.access_token = "at", .expires_in = kMax / 999}, std::nullopt);
  EXPECT_EQ(huge.expiry_date, kMax);
  EXPECT_FALSE(huge.client_id);
  // An answer without expires_in leaves the expiry absent, which usable_access_token treats as
  // never expiring; a 0 here would make the token look expired at once.
  auto endless = GoogleOAuthCredentials::from_token_response({.access_token = "at"}, client);
  EXPECT_FALSE(endless.expiry_date);
}

TEST_F(GoogleOAuthFiles, ClientComesFromTheEnvironmentBeforeTheFile) {
  const GoogleOAuthCredentials stored{.client_id = " stored-id ", .client_secret = "stored-secret"};
  const std::string not_configured =
      "Google OAuth client is not configured; set QUILLBAY_GOOGLE_OAUTH_CLIENT_ID and "
      "QUILLBAY_GOOGLE_OAUTH_CLIENT_SECRET";
  struct Case {
    std::optional<std::string> id_var;
    std::optional<std::string> secret_var;
    const GoogleOAuthCredentials* stored;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The two variables are resolved independently, so an id from the environment can pair with a
  // stored secret. Trimming affects the ends only: "my id" keeps its inner space. If either half
  // ends up blank or missing, the whole client is refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt, &stored, {{"stored-id", "stored-secret"}}},
      {"env-id", std::nullopt, &stored, {{"env-id", "stored-secret"}}},
      {"", std::nullopt, &stored, std::nullopt},  // set but empty hides the stored id
      {" \t", "env-secret", &stored, std::nullopt},
      {"my id", " env-secret ", nullptr, {{"my id", "env-secret"}}},
      {"env-id", std::nullopt, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    env_.set(std::string(kClientIdVar), c.id_var);
    env_.set(std::string(kClientSecretVar), c.secret_var);
    auto got = client_config(c.stored);
    if (c.want) {
      ASSERT_TRUE(got) << c.id_var.value_or("<unset>");
      EXPECT_EQ(got->client_id, c.want->first);
      EXPECT_EQ(got->client_secret, c.want->second);
    } else {
      ASSERT_FALSE(got) << c.id_var.value_or("<unset>");
      EXPECT_EQ(got.error().message(), not_configured);
    }
  }
}

TEST_F(GoogleOAuthFiles, PathsOfTheThreeCredentialFiles) {
  EXPECT_EQ(credentials_path(), root() / "google-oauth" / "gemini.json");

  // Only HOME counts for this path: with HOME unset, a set USERPROFILE must not serve as a
  // replacement.
  env_.set("HOME", "/home/someone");
  EXPECT_EQ(gemini_cli_credentials_path(), "/home/someone/.gemini/oauth_creds.json");
  env_.set("HOME", std::nullopt);
  env_.set("USERPROFILE", "/users/someone");
  EXPECT_EQ(gemini_cli_credentials_path(), std::nullopt);

  const std::string var(kApplicationCredentialsVar);
  env_.set(var, "  /etc/my creds.json \n");
  EXPECT_EQ(application_credentials_path(), "/etc/my creds.json");
  env_.set(var, "   ");
  EXPECT_EQ(application_credentials_path(), std::nullopt);
  // A lone 0xFF byte can never occur in UTF-8, so the variable is treated as if it were unset.
  env_.set(var, "\xFF");
  EXPECT_EQ(application_credentials_path(), std::nullopt);
  env_.set(var, std::nullopt);
  EXPECT_EQ(application_credentials_path(), std::nullopt);
}

TEST_F(GoogleOAuthFiles, ReadFailuresNameThePathAndHideStoredValues) {
  const auto path = credentials_path();
  auto missing = read_credentials(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read OAuth credentials at " + path.string());
  EXPECT_TRUE(missing.error().cause);

  // The token-like text sits in expiry_date, where a number is expected, so parsing fails on that
  // very value. The chained error, cause included, must not quote it.
  store(R"({"access_token":"ya29.secret","expiry_date":"ya29.secret"})");
  auto bad = read_credentials(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse OAuth credentials at " + path.string());
  EXPECT_EQ(bad.error().chained().find("ya29"), std::string::npos) << bad.error().chained();
}

TEST_F(GoogleOAuthFiles, SavedFileIsPrivate) {
  const auto path = credentials_path();
  ASSERT_TRUE(GoogleOAuthCredentials::to_pretty_json(path, {.refresh_token = "rt"}));
  EXPECT_EQ(qb::testing::read_file(path), "{\n  \"refresh_token\": \"rt\"\n}");
  // The mask drops the file type bits and keeps the permissions. The folder did not exist before
  // the save, so its 0700 mode comes from the writer.
  EXPECT_EQ(qb::testing::mode_of(path) & 0777, 0600u);
  EXPECT_EQ(qb::testing::mode_of(path.parent_path()) & 0777, 0700u);
}

TEST_F(GoogleOAuthFiles, StatusFollowsTheStoredFile) {
  const std::string path = credentials_path().string();
  const auto now = now_millis();
  // With no file yet, the status is signed out and still names the path where the file would be;
  // an unparsable file gives the same result.
  EXPECT_EQ(status(), (GoogleOAuthStatus{.signed_in = false, .path = path}));
  EXPECT_EQ(status_json(status()), R"({"signedIn":false,"path":")" + path + R"("})");

  store("{nonsense");
  EXPECT_EQ(status(), (GoogleOAuthStatus{.signed_in = false, .path = path}));

  store(R"({"access_token":"at"})");
  EXPECT_EQ(status(), (GoogleOAuthStatus{.signed_in = true, .path = path}));

  // An access token past its expiry with no refresh token counts as signed out, yet its expiry is
  // still reported.
  const auto expired = now - 1;
  store(R"({"access_token":"at","expiry_date":)" + std::to_string(expired) + "}");
  EXPECT_EQ(status(), (GoogleOAuthStatus{.signed_in = false, .path = path, .expires_at = expired}));

  // A refresh token that is not blank is enough to be signed in, even with an expiry long past and
  // no access token at all.
  store(R"({"refresh_token":" rt ","expiry_date":5})");
  EXPECT_EQ(status(), (GoogleOAuthStatus{.signed_in = true, .path = path, .expires_at = 5}));
  EXPECT_EQ(status_json(status()), R"({"signedIn":true,"path":")" + path + R"(","expiresAt":5})");

  store(R"({"refresh_token":"  ","access_token":" "})");
  EXPECT_FALSE(status().signed_in);
}

}  // namespace
}  // namespace qb::profiles::google_oauth
