/*
 * Exercises the auth file code on a real folder: token creation, writing, parsing, the fallback to
 * older files and the JSON for the UI. The fixture points QUILLBAY_DATA_DIR at a folder below a
 * temporary one, so functions that look up the data directory themselves act on the files a test
 * has put there. Most checks compare whole AuthFile values, so a field that should be absent is
 * covered too. The folder and the variable are set up anew for each test.
 */
#include "core/auth/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::auth {
namespace {

namespace stdfs = std::filesystem;

const std::string kHexA(64, 'a');

// The match must cover the whole string, so 65 digits or a stray space fail.
bool is_token(const std::string& t) {
  return std::regex_match(t, std::regex("[0-9a-f]{64}"));
}

// The data folder does not exist until a test writes to it.
class AuthTest : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) {
    qb::testing::write_file(dir_ / name, text);
  }
  std::string get(const std::string& name) { return qb::testing::read_file(dir_ / name); }

  // The order of these members matters: dir_ is built from root_ and env_ from dir_, and at the
  // end env_ is destroyed before the folder it names.
  qb::testing::TempDir root_{"auth"};
  stdfs::path dir_ = root_ / "data";
  qb::testing::ScopedEnv env_{"QUILLBAY_DATA_DIR", dir_.string()};
};

TEST_F(AuthTest, NewTokensAreDistinctLowerHex) {
  const auto a = new_token().value();
  const auto b = new_token().value();
  EXPECT_TRUE(is_token(a)) << a;
  EXPECT_TRUE(is_token(b));
  EXPECT_NE(a, b);
}

TEST_F(AuthTest, NoTokenWithoutRandomBytes) {
  json::Json doc = {{"port", 1}, {"token", "t"}, {"agent_token", kHexA}};
  put("auth.json", doc.dump());
  // In force until the end of the test, so load_or_create_agent_token can succeed only while a
  // stored token is there.
  platform::testing::FailingRandomBytes failing(std::error_code(EIO, std::system_category()));
  const std::string text = "failed to generate random bytes: Input/output error (os error 5)";

  EXPECT_EQ(new_token(), std::unexpected(text));
  // A stored token needs no random bytes; a new one cannot be made.
  EXPECT_EQ(load_or_create_agent_token(), kHexA);
  stdfs::remove(dir_ / "auth.json");
  EXPECT_EQ(load_or_create_agent_token(), std::unexpected(text));
}

TEST_F(AuthTest, WriteCreatesPrivateFileAndRemovesOlderFiles) {
  put("auth-mcp.json", R"({"port":1,"token":"m"})");
  put("local-api-auth.json", R"({"port":1,"token":"b"})");
  put("local-agent-api-auth.json", R"({"port":1,"token":"g"})");
  // The agent token contains quotes to show that it is escaped on writing and comes back unchanged
  // on reading.
  ASSERT_TRUE(write_auth_file(8080, "t", "m", "b", "\"g\"").has_value());

  EXPECT_EQ(get("auth.json"),
            "{\n  \"port\": 8080,\n  \"token\": \"t\",\n  \"mcp_token\": \"m\",\n"
            "  \"bridge_token\": \"b\",\n  \"agent_token\": \"\\\"g\\\"\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "auth.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto name : {kMcpAuthFileName, kLocalApiAuthFileName, kLocalAgentApiAuthFileName}) {
    EXPECT_FALSE(stdfs::exists(dir_ / name)) << name;
  }
  EXPECT_EQ(read_auth_file(), (AuthFile{8080, "t", "m", "b", "\"g\""}));
}

TEST_F(AuthTest, WriteCreatesMissingDataDirectoryPrivate) {
  env_.set("QUILLBAY_DATA_DIR", dir_.string() + "/nested/qb/");  // trailing slash
  // Three folders are missing at this point, data, nested and qb, so the ancestors have to be made
  // as well; the mode is checked on the last one.
  ASSERT_TRUE(write_auth_file(1, kHexA, kHexA, kHexA, kHexA).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "nested" / "qb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AuthTest, FailedWriteKeepsOlderFilesAndHidesTokens) {
  put("auth-mcp.json", R"({"port":1,"token":"m"})");
  stdfs::create_directories(dir_ / "auth.json" / "occupied");  // a folder cannot be replaced
  // One token serves for all four arguments, so a single search of the error text covers each of
  // them.
  const auto secret = new_token().value();
  auto written = write_auth_file(1, secret, secret, secret, secret);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().chained().find(secret), std::string::npos);
  // The older files may go only after a successful write; otherwise the MCP token in this one
  // would be lost.
  EXPECT_TRUE(stdfs::exists(dir_ / "auth-mcp.json"));
}

TEST_F(AuthTest, ParseAcceptsOnlyValidFiles) {
  struct Case {
    std::string text;
    std::optional<AuthFile> want;
  };
  // Accepted are unknown members, null for an optional field, trailing white space and an array
  // that stops after the token. Refused are a port that does not fit 16 bits, such as 70000 or -1,
  // or is not an integer, a missing required or a repeated member, a sixth array value and
  // anything but white space after the document.
  const Case cases[] = {
      {R"({"port":1,"token":"t"})", AuthFile{1, "t", {}, {}, {}}},
      {"{\"token\":\"t\",\"port\":65535,\"mcp_token\":null,\"agent_token\":\"g\",\"x\":[1]}\n \t",
       AuthFile{65535, "t", {}, {}, "g"}},
      {R"([2,"t"])", AuthFile{2, "t", {}, {}, {}}},
      {R"([2,"t",null,"b","g"])", AuthFile{2, "t", {}, "b", "g"}},
      {R"({"port":70000,"token":"t"})", std::nullopt},
      {R"({"port":-1,"token":"t"})", std::nullopt},
      {R"({"port":"8080","token":"t"})", std::nullopt},
      {R"({"port":1.5,"token":"t"})", std::nullopt},
      {R"({"token":"t"})", std::nullopt},
      {R"({"port":1})", std::nullopt},
      {R"({"port":1,"token":"t","token":"u"})", std::nullopt},
      {R"({"port":1,"token":"t","bridge_token":5})", std::nullopt},
      {R"({"port":1,"token":"t"} x)", std::nullopt},
      {R"({"port":1,"token":"t"}{})", std::nullopt},
      {R"([2])", std::nullopt},
      {R"([2,"t",null,null,null,null])", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_auth_file(c.text), c.want) << c.text;
}

TEST_F(AuthTest, ReadPathIsAbsentForMissingOrNonUtf8Files) {
  EXPECT_EQ(read_auth_path(dir_ / "auth.json"), std::nullopt);
  // Apart from the byte 0xFF, which cannot occur in UTF-8, this is a complete auth file, so the
  // bad encoding alone makes it absent.
  put("auth.json", "{\"port\":1,\"token\":\"\xFF\"}");
  EXPECT_EQ(read_auth_path(dir_ / "auth.json"), std::nullopt);
}

TEST_F(AuthTest, TokenReadersFallBackToOlderFiles) {
  put("auth-mcp.json", R"({"port":11,"token":"old-mcp"})");
  put("local-api-auth.json", R"({"port":12,"token":"old-bridge"})");
  put("local-agent-api-auth.json", R"({"port":13,"token":"old-agent","mcp_token":"x"})");

  // An empty field is present: the older file is not consulted. A null one is absent.
  put("auth.json", R"({"port":9,"token":"t","mcp_token":"","agent_token":null})");
  // The port is 9 from auth.json, not 11, so port and token come from the same file.
  EXPECT_EQ(read_mcp_token(), (AuthFile{9, "", {}, {}, {}}));
  EXPECT_EQ(read_local_api_token(), (AuthFile{12, "old-bridge", {}, {}, {}}));
  // The older file is returned as read, which is why its mcp_token is still there.
  EXPECT_EQ(read_stored_agent_token(), (AuthFile{13, "old-agent", "x", {}, {}}));

  // Without a port the whole of auth.json is ignored.
  put("auth.json", R"({"token":"t","mcp_token":"m","bridge_token":"b","agent_token":"g"})");
  EXPECT_EQ(read_auth_file(), std::nullopt);
  EXPECT_EQ(read_mcp_token(), (AuthFile{11, "old-mcp", {}, {}, {}}));
  EXPECT_EQ(read_local_api_token(), (AuthFile{12, "old-bridge", {}, {}, {}}));
  EXPECT_EQ(read_stored_agent_token()->token, "old-agent");

  stdfs::remove(dir_ / "local-api-auth.json");
  // The auth.json without a port is still unusable, so with the older file gone no source is left.
  EXPECT_EQ(read_local_api_token(), std::nullopt);
}

TEST_F(AuthTest, AgentTokenSurvivesOnlyWhenItIs64HexDigits) {
  const std::string upper(64, 'C');
  const std::string lower(64, 'c');
  struct Case {
    std::string stored;
    std::optional<std::string> kept;
  };
  // White space around the token is trimmed and upper case is lowered, while 63 or 65 digits, or a
  // g in the last place, make it unusable.
  const Case cases[] = {
      {"  " + upper + "\n", lower},
      {"\xE2\x80\x83" + upper + "\t", lower},  // U+2003 EM SPACE is white space too
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    json::Json doc = {{"port", 1}, {"token", "t"}, {"agent_token", c.stored}};
    put("auth.json", doc.dump());
    EXPECT_EQ(valid_stored_agent_token(dir_), c.kept) << c.stored;
    const auto token = load_or_create_agent_token().value();
    if (c.kept) {
      EXPECT_EQ(token, *c.kept);
    } else {
      // A rejected token is replaced by a fresh random one, not repaired.
      EXPECT_TRUE(is_token(token)) << token;
      EXPECT_NE(token, c.stored);
    }
  }
  // A malformed token in auth.json does not lead to the older file.
  put(std::string(kLocalAgentApiAuthFileName), R"({"port":1,"token":")" + lower + R"("})");
  EXPECT_EQ(valid_stored_agent_token(dir_), std::nullopt);
  stdfs::remove(dir_ / "auth.json");
  // With auth.json gone, the value comes from the older file's token field and passes the same
  // 64-digit check.
  EXPECT_EQ(valid_stored_agent_token(dir_), lower);
  stdfs::remove(dir_ / kLocalAgentApiAuthFileName);
  EXPECT_EQ(valid_stored_agent_token(dir_), std::nullopt);
  EXPECT_TRUE(is_token(load_or_create_agent_token().value()));
  EXPECT_FALSE(stdfs::exists(dir_ / "auth.json"));  // nothing is written here
}

// Comparing the text also fixes the order of the members, and an absent token must give no member
// at all, not a null one.
TEST_F(AuthTest, UiJsonLeavesOutAbsentTokens) {
  EXPECT_EQ(to_ui_json(std::nullopt), "null");
  EXPECT_EQ(to_ui_json(AuthFile{80, "t", {}, {}, {}}), R"({"port":80,"token":"t"})");
  EXPECT_EQ(to_ui_json(AuthFile{80, "t", "m", {}, "g"}),
            R"({"port":80,"token":"t","mcp_token":"m","agent_token":"g"})");
}

}  // namespace
}  // namespace qb::auth
