/*
 * Runs the service and agents handlers, and the helpers that turn failures into answers, through
 * the shared handler fixture. Each test prepares the fixture's state or its settings file first,
 * then calls a handler and compares status, headers and body. Several checks compare exact bytes
 * or key order, so a harmless looking change of format fails here.
 */
#include "server/api/service.h"

#include <gtest/gtest.h>

#include "core/fs/atomic.h"
#include "core/json/parse.h"
#include "server/api/agents.h"
#include "server/api/answers.h"
#include "server/api/answers_test_support.h"

namespace qb::server::api {
namespace {

class ServiceApi : public testing::HandlerTest {};

TEST_F(ServiceApi, HealthAndInfoAnswerTheirDocuments) {
  auto health = call(service::health);
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.header("content-type"), "application/json");
  // The whole body is compared, so key order, spacing and the version text are all fixed. A new
  // program version needs this text changed with it.
  EXPECT_EQ(health.body, R"({"ok":true,"service":"quillbay-server","version":"0.7.25"})");

  state_.port = 40123;
  state_.web_dist = "/srv/ui";
  state_.replace_provider_web_search = true;
  auto info = call(service::service_info);
  ASSERT_EQ(info.status, 200u);
  auto doc = json::parse(info.body);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(json::to_compact(*doc), info.body);  // nothing but compact JSON
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this holds only while both the answer and the
  // parsed document keep their keys in insertion order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"service", "version", "port", "mode", "auth_mode", "data_dir",
                                      "settings_path", "web_dist_path", "host_search_available",
                                      "replace_provider_web_search"}));
  EXPECT_EQ((*doc)["port"], 40123);
  EXPECT_EQ((*doc)["mode"], "server");
  EXPECT_EQ((*doc)["auth_mode"], "token");
  EXPECT_EQ((*doc)["data_dir"], data().string());
  EXPECT_EQ((*doc)["settings_path"], settings_file().string());
  EXPECT_EQ((*doc)["web_dist_path"], "/srv/ui");
  // The test leaves this switch alone, so the value comes from the fixture's initial state.
  EXPECT_EQ((*doc)["host_search_available"], false);
  EXPECT_EQ((*doc)["replace_provider_web_search"], true);
}

TEST_F(ServiceApi, FailuresArePlainTextByteForByte) {
  // The text holds accented, punctuation and Chinese characters to show that the body is neither
  // escaped nor wrapped in JSON.
  auto answer = failure_answer(ApiError{409, "déjà vu — 冲突"});
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer.body, "déjà vu — 冲突");
}

TEST_F(ServiceApi, BlockingWorkThatThrowsAnswers500) {
  // The lambda names its return type because its body only throws and would otherwise deduce void.
  // The exception has to come back as an error value instead of escaping from block_on.
  auto result = runtime_.block_on(run_blocking(
      []() -> std::expected<int, ApiError> { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, 500u);
  EXPECT_NE(result.error().text.find("disk on fire"), std::string::npos);
}

TEST_F(ServiceApi, AgentsFollowEnabledListAndDefaultRules) {
  struct Case {
    std::string settings;  // empty: no settings.json
    std::vector<std::string> agents;
    std::string default_agent;
  };
  const std::vector<std::string> catalog{"qb-agent",      "claude", "claude-desktop", "codex",
                                         "codex-desktop", "pi",     "gemini",         "opencode",
                                         "cursor",        "kiro",   "qwen-code"};
  // Read together, the cases fix these rules: enabled agents keep their listed order, unknown
  // names such as "nope" are dropped, and "qb-agent" is added at the end. Names are matched
  // loosely, so " Claude-Code " becomes "claude". Settings that are not valid JSON give the same
  // answer as no settings.
  const Case cases[] = {
      {"", catalog, "claude"},
      {R"({"enabled_agents":[]})", {"qb-agent"}, "qb-agent"},
      {R"({"enabled_agents":["nope","codex"]})", {"codex", "qb-agent"}, "codex"},
      {R"({"enabled_agents":[" Claude-Code ","openai-codex"]})",
       {"claude", "codex", "qb-agent"},
       "claude"},
      // The launcher's default outside the enabled list is passed over for the settings' one.
      {R"({"enabled_agents":["codex","gemini"],"default_agent":"gemini",
           "launcher":{"default_agent":"claude"}})",
       {"codex", "gemini", "qb-agent"},
       "gemini"},
      {R"({"launcher":{"default_agent":"open-code"}})", catalog, "opencode"},
      {"{not json", catalog, "claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Removing the file first gives the empty case a run without settings and keeps one case's
    // file from reaching the next.
    std::filesystem::remove(settings_file());
    if (!c.settings.empty()) {
      ASSERT_TRUE(fs::write_atomic(settings_file(), c.settings));
    }
    auto answer = call(agents::list_agents);
    ASSERT_EQ(answer.status, 200u);
    auto doc = json::parse(answer.body);
    ASSERT_TRUE(doc.has_value());
    std::vector<std::string> ids;
    for (const auto& agent : (*doc)["agents"]) {
      ids.push_back(agent["id"]);
      EXPECT_TRUE(agent["name"].is_string() && agent["description"].is_string() &&
                  agent["requires_profile"].is_boolean());
    }
    EXPECT_EQ(ids, c.agents);
    EXPECT_EQ((*doc)["default_agent"], c.default_agent);
  }
}

}  // namespace
}  // namespace qb::server::api
