// Plugin sign-in sessions against a real sign-in script run by node: the line JSON-RPC, the
// session table's start, wait, cancel and replacement, and the bounds on requests.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "desktop/onboarding/plugin_session.h"

namespace qb::desktop::onboarding {
namespace {

using Result = std::expected<json::Json, std::string>;

json::Json parse(std::string_view text) {
  auto value = json::parse(std::string(text));
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Json(nullptr);
}

class PluginSignInTest : public ::testing::Test {
 protected:
  void TearDown() override {
    runtime_.block_on(sessions_.close_all());
    runtime_.stop();
  }

  std::filesystem::path plugin_dir() const { return data_.path() / "plugins" / "demo"; }

  // Installs the channel plugin "demo" with the sign-in script and its behaviour.
  void install(std::string_view fixture,
               std::string_view methods = R"(["qrcode_login","pairing_code"])",
               bool with_script = true) {
    qb::testing::write_file(
        plugin_dir() / "plugin.json",
        fmt::format(R"({{"id":"demo","name":"Demo","version":"1.0.0","kind":"channel",)"
                    R"("runtime":"node","entry":"dist/index.js",)"
                    R"("capabilities":{{"auth":{{"methods":{}}}}}}})",
                    methods));
    qb::testing::write_file(plugin_dir() / "fixture.json", fixture);
    std::filesystem::remove(plugin_dir() / "received.jsonl");
    if (with_script) {
      std::filesystem::create_directories(plugin_dir() / "dist");
      std::filesystem::copy_file(QB_TESTS_DIR "/fake_channels/auth_standalone.cjs",
                                 plugin_dir() / "dist" / "auth-standalone.js",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  // What the script received: "<id> <method>" per message.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    const auto path = plugin_dir() / "received.jsonl";
    if (!std::filesystem::exists(path)) return out;
    for (const auto& message : qb::testing::read_json_lines(path))
      out.push_back(
          fmt::format("{} {}", message.at("id").dump(), message.at("method").get<std::string>()));
    return out;
  }
  bool received_method(std::string_view method) const {
    for (const auto& line : received())
      if (line.ends_with(" " + std::string(method))) return true;
    return false;
  }

  Result start(std::string_view params = R"({"account":"a"})") {
    return runtime_.block_on(
        sessions_.start(json::Json{{"pluginId", "demo"}, {"params", parse(params)}}));
  }
  Result wait() {
    return runtime_.block_on(sessions_.wait(json::Json{{"pluginId", "demo"}, {"params", 1}}));
  }
  std::future<Result> wait_in_background() {
    return boost::asio::co_spawn(runtime_.executor(),
                                 sessions_.wait(json::Json{{"pluginId", "demo"}, {"params", 1}}),
                                 boost::asio::use_future);
  }
  Result cancel() { return runtime_.block_on(sessions_.cancel(json::Json{{"pluginId", "demo"}})); }

  qb::testing::TempDir data_{"plugin-signin"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  Limits limits_{std::chrono::milliseconds(3000), std::chrono::milliseconds(2000)};
  OnboardingSessions sessions_{limits_};
};

TEST_F(PluginSignInTest, AQrSignInRunsStartWaitAndShutdownWithRisingIds) {
  install(R"({"start":{"qrcodeUrl":"https://qr/1","extra":[1]},"wait":{"connected":true}})");
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(json::to_compact(*started), R"({"qrcodeUrl":"https://qr/1","extra":[1]})");
  auto waited = wait();
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ(json::to_compact(*waited), R"({"connected":true})");
  ASSERT_TRUE(qb::testing::eventually([&] { return received().size() == 4; }));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 initialize", "2 login_qr_start",
                                                  "3 login_qr_wait", "4 shutdown"}));
  // The parameters pass unchanged and the script gets its instance state folder, which exists.
  const auto messages = qb::testing::read_json_lines(plugin_dir() / "received.jsonl");
  EXPECT_EQ(json::to_compact(messages[1].at("params")), R"({"account":"a"})");
  const std::filesystem::path state = messages[0].at("stateDir").get<std::string>();
  EXPECT_EQ(state, data_.path() / "state" / "channels" / "instance-demo");
  EXPECT_TRUE(std::filesystem::is_directory(state));

  // A wait always ends its session.
  auto again = wait();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "auth session for 'demo' not started");
}

TEST_F(PluginSignInTest, TheFirstSupportedManifestMethodDecides) {
  install(R"({"start":{"pairingCode":"12-34"},"wait":{}})",
          R"(["sms","pairing_code","qrcode_login"])");
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(wait().has_value());
  ASSERT_TRUE(qb::testing::eventually([&] { return received().size() == 4; }));
  EXPECT_EQ(received()[1], "2 login_pair_start");
  EXPECT_EQ(received()[2], "3 login_pair_wait");
}

TEST_F(PluginSignInTest, StartResultsWithoutAUsableCodeEndTheSessionAtOnce) {
  for (const std::string_view start_result :
       {R"({"alreadyConnected":true,"qrcodeUrl":"https://qr/1"})", R"({"other":1})",
        R"({"qrcodeUrl":""})", R"({"qrcodeUrl":5})", R"("text")"}) {
    install(fmt::format(R"({{"start":{}}})", start_result));
    auto started = start();
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(json::to_compact(*started), start_result);
    EXPECT_TRUE(received_method("shutdown")) << start_result;
    EXPECT_EQ(wait().error(), "auth session for 'demo' not started") << start_result;
  }
  // "alreadyConnected" counts only as the boolean true.
  install(R"({"start":{"alreadyConnected":"yes","qrcodeUrl":"https://qr/1"}})");
  ASSERT_TRUE(start().has_value());
  EXPECT_FALSE(received_method("shutdown"));
}

TEST_F(PluginSignInTest, ResponseLinesFollowTheProtocolRules) {
  struct Case {
    std::string_view fixture;
    std::optional<std::string_view> failure;  // none: the start succeeds
  };
  const Case cases[] = {
      // Blank lines, a message without id, an id written as text and another request's answer
      // are passed over.
      {R"({"startLines":["","   ","{\"note\":1}","{\"id\":\"2\",\"result\":{}}",)"
       R"("{\"id\":7,\"result\":{}}","[2]","{\"id\":2.5}"],"start":{"qrcodeUrl":"q"}})",
       std::nullopt},
      {R"({"startLines":["not json"],"start":{"qrcodeUrl":"q"}})", "parsing response"},
      {R"({"start":{"error":null}})", "unknown plugin error"},
      {R"({"start":{"error":{"message":"phone offline"}}})", "phone offline"},
      {R"({"start":{"error":{"message":3}}})", "unknown plugin error"},
      {R"({"start":{"exit":true}})", "plugin request 'login_qr_start' ended without a response"},
      {R"({"init":"exit"})", "'demo' exited before initialize completed"},
      {R"({"init":"error"})", "no account"},
      {R"({"init":"errorNull"})", "init error"},
  };
  for (const auto& c : cases) {
    install(c.fixture);
    auto started = start();
    if (!c.failure) {
      EXPECT_TRUE(started.has_value()) << c.fixture << ": " << started.error();
      runtime_.block_on(sessions_.close_all());
      continue;
    }
    ASSERT_FALSE(started.has_value()) << c.fixture;
    EXPECT_EQ(started.error(), *c.failure) << c.fixture;
    // A failed start leaves no session behind.
    EXPECT_EQ(wait().error(), "auth session for 'demo' not started");
  }
}

TEST_F(PluginSignInTest, ANewStartCancelsThePendingWaitAndKeepsTheNewSession) {
  install(R"({"start":{"qrcodeUrl":"q"},"wait":{"hang":true}})");
  ASSERT_TRUE(start().has_value());
  auto pending = wait_in_background();
  ASSERT_TRUE(qb::testing::eventually([&] { return received_method("login_qr_wait"); }));

  // The second process answers its wait.
  qb::testing::write_file(plugin_dir() / "fixture.json",
                          R"({"start":{"qrcodeUrl":"q"},"wait":{"done":1}})");
  ASSERT_TRUE(start().has_value());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ended = pending.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), "plugin request 'login_qr_wait' was cancelled");

  // The wait that ended after the replacement left the newer session in place.
  auto waited = wait();
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ(json::to_compact(*waited), R"({"done":1})");
}

TEST_F(PluginSignInTest, CancelEndsAWaitAndIsHarmlessWithoutASession) {
  auto none = cancel();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_null());

  install(R"({"start":{"qrcodeUrl":"q"},"wait":{"hang":true}})");
  ASSERT_TRUE(start().has_value());
  auto pending = wait_in_background();
  ASSERT_TRUE(qb::testing::eventually([&] { return received_method("login_qr_wait"); }));
  ASSERT_TRUE(cancel().has_value());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), "plugin request 'login_qr_wait' was cancelled");
  EXPECT_TRUE(qb::testing::eventually([&] { return received_method("shutdown"); }));
}

TEST_F(PluginSignInTest, AScriptThatNeverAnswersIsBoundedAndKilled) {
  // The limit also bounds the start, so it leaves node room to come up on a busy machine.
  limits_ = Limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(200)};
  OnboardingSessions bounded{limits_};
  install(R"({"start":{"qrcodeUrl":"q"},"wait":{"hang":true},"ignoreShutdown":true})");
  const auto params = json::Json{{"pluginId", "demo"}, {"params", nullptr}};
  ASSERT_TRUE(runtime_.block_on(bounded.start(params)).has_value());
  const auto began = std::chrono::steady_clock::now();
  auto waited = runtime_.block_on(bounded.wait(params));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), "plugin request 'login_qr_wait' timed out");
  // The script ignored "shutdown" and was killed after the grace period.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(runtime_.block_on(bounded.wait(params)).error(), "auth session for 'demo' not started");
}

TEST_F(PluginSignInTest, TargetsAreCheckedBeforeAnythingStarts) {
  EXPECT_EQ(start().error(), "plugin 'demo' not found or not built");
  install("{}", R"(["qrcode_login"])", /*with_script=*/false);
  EXPECT_EQ(start().error(), "auth script not found for plugin 'demo' at " +
                                 (plugin_dir() / "dist" / "auth-standalone.js").string());
  install("{}", R"(["sms"])");
  EXPECT_EQ(start().error(), "plugin 'demo' has no supported auth method");
  install("{}", "[]");
  EXPECT_EQ(start().error(), "plugin 'demo' has no supported auth method");
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(runtime_.block_on(sessions_.start(json::Json{{"pluginId", "demo"}})).error(),
            "missing field `params`");
}

}  // namespace
}  // namespace qb::desktop::onboarding
