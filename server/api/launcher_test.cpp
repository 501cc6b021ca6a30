/*
 * Tests the launcher handlers from request to response: a request is built in memory, the
 * handler's coroutine runs to its end on a real runtime, and status, headers and body are checked.
 * Settings and profiles live in the fixture's data directory, so a change made by one call is seen
 * by the next call in the same test.
 */
#include "server/api/launcher.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config/paths.h"
#include "core/config/settings_test_support.h"
#include "core/json/parse.h"
#include "core/profiles/profile_files.h"
#include "core/profiles/profile_test_support.h"
#include "core/rt/runtime.h"
#include "core/testing/files.h"

namespace qb::server::api::launcher {
namespace {

namespace stdfs = std::filesystem;
using web_server::Request;
using web_server::Response;

class LauncherEndpoints : public config::testing::TempDataDirTest {
 protected:
  // The runtime stops first, so that its work is not left running while the base class tears down.
  void TearDown() override {
    runtime_.stop();
    TempDataDirTest::TearDown();
  }
  // The request is a local that handlers hold by reference; this works because block_on returns
  // only once the coroutine has finished. An empty content_type sends no such header.
  template <class Handler>
  Response call(Handler handler, std::string body, std::string content_type = "application/json") {
    Request request;
    request.body = std::move(body);
    if (!content_type.empty()) request.headers.push_back({"Content-Type", content_type});
    return runtime_.block_on(handler(state_, request));
  }

  rt::Runtime runtime_;
  web_server::WebServerState state_;
};

TEST_F(LauncherEndpoints, PlanAnswersWithoutWritingOrShowingSecrets) {
  ::qb::profiles::testing::store_profile(
      ::qb::profiles::testing::anthropic_profile("team", "Team", "sk-plan-secret"));

  const Response plan =
      call(&launch_plan, R"({"profileId":"team","launchTarget":"claude","sessionId":null})");
  ASSERT_EQ(plan.status, 200u) << plan.body;
  EXPECT_EQ(plan.header("content-type"), "application/json");
  EXPECT_EQ(plan.body.find("sk-plan-secret"), std::string::npos) << plan.body;
  const auto doc = json::parse(plan.body).value();
  // The comparison covers order as well as names: launchId must come first and display last.
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"launchId", "agentId", "profileId", "launchTarget",
                                            "command", "args", "env", "cwd", "resumeSessionId",
                                            "nativeExecution", "display"}));
  EXPECT_EQ(doc["resumeSessionId"], nullptr);
  EXPECT_FALSE(stdfs::exists(root() / "profile-state"));

  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
    // Left empty where only the status and content type matter.
    std::string text;
  };
  // Covers each kind of refusal: 415 for the wrong content type, 400 for broken JSON or a request
  // that cannot be planned, 422 for valid JSON with a wrongly typed field.
  const Case cases[] = {
      {R"({"profileId":"team"})", "application/json", 400,
       "launchTarget is required for profile launch plans"},
      {R"({"agentId":" zz "})", "application/json", 400, "unknown agent: ' zz '"},
      {"{}", "text/plain", 415, ""},
      {"{", "application/json", 400, ""},
      {R"({"agentId":5})", "application/json", 422, ""},
  };
  for (const Case& c : cases) {
    const Response got = call(&launch_plan, c.body, c.content_type);
    EXPECT_EQ(got.status, c.status) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(got.body, c.text);
    }
    EXPECT_EQ(got.header("content-type"), "text/plain; charset=utf-8") << c.body;
  }
}

TEST_F(LauncherEndpoints, EveryChangeAnswersTheDocument) {
  // The agent id is matched without regard to case: "Codex" is answered as "codex".
  const Response selected = call(&set_selected_agent, R"({"agentId":"Codex"})");
  ASSERT_EQ(selected.status, 200u) << selected.body;
  EXPECT_TRUE(selected.body.starts_with(R"({"selectedAgent":"codex","defaultAgent":"claude",)"))
      << selected.body;
  const Response local = call(&set_local_agent_api_agent, R"({"agent_id":"pi","enabled":true})");
  ASSERT_EQ(local.status, 200u) << local.body;
  EXPECT_NE(local.body.find(R"("localAgentApiAgents":["pi"])"), std::string::npos);
  // The read must give the very document that the last change answered, byte for byte.
  const Response got = call(&get_preferences, "", "");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, local.body);
}

// The refusals and failures of the preference changes answer their own statuses.
TEST_F(LauncherEndpoints, RefusedAndFailedChangesAnswerTheirStatus) {
  struct Case {
    std::string settings;
    std::string body;
    unsigned status;
    std::string text;
  };
  // One case for each status: an unknown agent gives 400, an absent profile 404, and settings that
  // are valid JSON but not an object 500.
  const Case cases[] = {
      {"{}", R"({"agentId":" Nope "})", 400, "unknown agent: ' Nope '"},
      {"{}", R"({"agentId":"claude","profileId":"gone"})", 404, "profile 'gone' not found"},
      {"[1]", R"({"agentId":"codex"})", 500,
       config::settings_path().string() + " must contain a JSON object"},
  };
  for (const Case& c : cases) {
    // Rewritten for each case, since the settings file outlives a call.
    write_settings(c.settings);
    const Response got =
        call(c.body.contains("profileId") ? &set_agent_profile : &set_selected_agent, c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.body, c.text);
  }
}

}  // namespace
}  // namespace qb::server::api::launcher
