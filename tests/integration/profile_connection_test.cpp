// The window's connection test of a profile draft against a provider on a real loopback server:
// one probe per enabled API kind, in kind order, with the draft's key in its header only; the
// first failure ends the test with the kind in front.

#include <gtest/gtest.h>

#include <string>

#include "core/config/settings.h"
#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/http_server.h"
#include "core/testing/temp_dir.h"
#include "desktop/profiles/test_connection.h"

namespace qb::desktop::profiles {
namespace {

using json::Json;

// Calls `test_profile_connection` as the window would, with JSON arguments, and compares its
// result or error text with what the loopback server was asked. `draft` builds the arguments,
// `test` blocks until the probes are over, and `server_` both plays the provider and records the
// requests. A test registers its routes before it calls `test`, since the replies come from them.
// The record in `server_` grows over a whole test, so request counts cover all calls made so far.
class ProfileConnection : public ::testing::Test {
 protected:
  // Settings cached from this test's data directory would otherwise still be there for the next
  // test, which has a directory of its own.
  void TearDown() override { config::clear_settings_cache(); }

  // A custom-provider draft with the given kinds enabled, aimed at the test server.
  Json draft(std::vector<std::string> kinds, std::string key = " sk-secret ",
             std::string auth = "api_key") {
    Json configs = Json::object();
    for (const auto& kind : kinds) {
      Json config = Json::object();
      config["enabled"] = true;
      // The base URL ends in two slashes, yet the expected endpoints have a single one before
      // "v1", so the draft also checks that trailing slashes are dropped.
      config["base_url"] = server_.url("/") + "/";
      config["model"] = "m-1";
      configs[kind] = std::move(config);
    }
    Json d = Json::object();
    d["label"] = "T";
    d["provider"] = "custom";
    d["auth_mode"] = auth;
    // The default key has a space on each side; the headers are expected to carry it trimmed.
    d["credentials"] = Json{{"api_key", key}};
    d["api_configs"] = std::move(configs);
    Json args = Json::object();
    args["draft"] = std::move(d);
    return args;
  }
  std::expected<Json, std::string> test(Json args) {
    return runtime_.block_on(test_profile_connection(std::move(args)));
  }

  // The order matters: `data_env_` needs the path of `data_`, and `server_` needs `runtime_`.
  // Destruction runs backwards, so the server goes before its runtime.
  qb::testing::TempDir data_{"connection"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  qb::testing::HttpServer server_{runtime_};
};

TEST_F(ProfileConnection, EveryEnabledKindIsProbedInOrderWithItsOwnHeaders) {
  server_.route("/v1/messages", qb::testing::http_reply(200, R"({"content":[]})"));
  // The body is not JSON on purpose: a 200 with any visible text passes.
  server_.route("/v1/chat/completions", qb::testing::http_reply(200, "anything"));
  // The kinds are given in reverse, to show that the draft's order does not decide the order of
  // the probes.
  auto result = test(draft({"openai-chat", "anthropic"}));
  ASSERT_TRUE(result.has_value()) << result.error();
  const std::string base = server_.url("/v1/");
  EXPECT_EQ(*result, *json::parse(R"({"testedEndpoints":[{"apiType":"anthropic","url":")" + base +
                                  R"(messages"},{"apiType":"openai-chat","url":")" + base +
                                  R"(chat/completions"}]})"));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-secret");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The key travels in one header per kind: `x-api-key` for anthropic, `authorization` for
  // openai-chat. The other one must be absent or empty.
  EXPECT_EQ(seen[0].header("authorization"), "");
  EXPECT_EQ((*json::parse(seen[0].body))["model"], "m-1");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer sk-secret");
  EXPECT_EQ(seen[1].header("x-api-key"), "");
}

TEST_F(ProfileConnection, TheFirstFailureEndsTheTestWithItsKind) {
  const std::string long_error(1000, 'e');
  server_.route("/v1/messages", qb::testing::http_reply(401, "bad\n\n key " + long_error));
  server_.route("/v1/chat/completions", qb::testing::http_reply(200, " \n "));
  // The redirect itself is the failure: the error below names 301 and the first address, not the
  // target.
  server_.route("/v1/responses", qb::testing::http_redirect(301, "/elsewhere"));
  const std::string base = server_.url("/v1/");

  auto denied = test(draft({"openai-chat", "anthropic"}));
  ASSERT_FALSE(denied.has_value());
  // Runs of whitespace in the body become one space and the text is cut at 360 characters: "bad
  // key " takes 8, which leaves 352 of the 1000 e's before the dots.
  EXPECT_EQ(denied.error(), "anthropic: HTTP 401 Unauthorized at " + base + "messages: bad key " +
                                std::string(352, 'e') + "...");
  EXPECT_EQ(server_.requests().size(), 1u);  // openai-chat was never probed
  EXPECT_EQ(denied.error().find("sk-secret"), std::string::npos);

  // A status of 200 is not enough; a body of nothing but whitespace counts as empty.
  EXPECT_EQ(test(draft({"openai-chat"})).error(),
            "openai-chat: Provider returned an empty response from " + base + "chat/completions.");
  EXPECT_TRUE(
      test(draft({"openai-responses"}))
          .error()
          .starts_with("openai-responses: HTTP 301 Moved Permanently at " + base + "responses: "));
}

TEST_F(ProfileConnection, DraftsThatCannotBeTestedSendNothing) {
  // Faults of one kind's settings carry the kind in front, while those of the draft as a whole,
  // such as its auth mode or provider, do not.
  EXPECT_EQ(test(draft({"openai-chat"}, "   ")).error(), "openai-chat: API key is required.");
  EXPECT_EQ(test(draft({"openai-chat"}, "k", "google_oauth")).error(),
            "Connection test currently supports API key profiles.");
  EXPECT_EQ(test(draft({})).error(), "Pick at least one API type.");
  Json unknown = draft({"openai-chat"});
  unknown["draft"]["provider"] = "nope";
  EXPECT_EQ(test(unknown).error(), "unknown provider 'nope'");
  Json slashes = draft({"openai-chat"});
  // Nothing is left of this URL once its slashes are dropped, so it counts as missing.
  slashes["draft"]["api_configs"]["openai-chat"]["base_url"] = "///";
  EXPECT_EQ(test(slashes).error(), "openai-chat: Base URL is required.");
  // Checked last, so that it covers all five drafts above.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace qb::desktop::profiles
