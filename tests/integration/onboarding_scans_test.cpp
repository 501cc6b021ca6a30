// The onboarding scans over the built-in startkit manifest and its real detect scripts.

#include <gtest/gtest.h>

#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "desktop/onboarding/scans.h"

namespace qb::desktop::onboarding {
namespace {

// Runs the scans to completion on a runtime, with the data directory pointed at a temporary
// folder, and checks the JSON arrays they answer with. Requests for unknown names must succeed
// with an empty array.
class OnboardingScansTest : public ::testing::Test {
 protected:
  static json::Json parsed(const char* text) {
    auto value = json::parse(text);
    // Text that does not parse becomes null instead of failing here.
    return value ? *value : json::Json(nullptr);
  }
  qb::testing::TempDir data_{"onboarding-scans"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
};

TEST_F(OnboardingScansTest, ATunnelBinaryItemIsCheckedByItsScript) {
  auto answer = runtime_.block_on(
      scan_tunnel_status(json::Json::object(), parsed(R"({"tunnel":"cloudflare"})")));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0]["id"], "tunnels.cloudflare.binary");
  EXPECT_EQ((*answer)[0]["category"], "tunnels");
  // What the script finds depends on the machine, so any status except "error" is accepted.
  EXPECT_NE((*answer)[0]["status"], "error") << json::to_compact(*answer);

  // A provider the manifest has no item for answers nothing.
  auto unknown = runtime_.block_on(
      scan_tunnel_status(json::Json::object(), parsed(R"({"tunnel":"Cloudflare"})")));
  ASSERT_TRUE(unknown.has_value()) << unknown.error();
  // Provider names are matched with their case: "Cloudflare" is not "cloudflare", and the mismatch
  // is not an error.
  EXPECT_TRUE(unknown->empty());
}

TEST_F(OnboardingScansTest, AgentsOutsideTheManifestAndCatalogAreLeftOut) {
  auto answer = runtime_.block_on(
      scan_agent_install_status(json::Json::object(), parsed(R"({"agents":["not-an-agent"]})")));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(json::to_compact(*answer), "[]");
}

}  // namespace
}  // namespace qb::desktop::onboarding
