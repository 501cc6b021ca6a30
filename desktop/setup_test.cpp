/*
 * Checks two linked questions against a settings.json in a temporary data folder: whether
 * onboarding is still to be done, and whether the daemon waits for it. The file is rewritten
 * between the checks and read afresh by each call, so each result belongs to the text written
 * last.
 */
#include "desktop/setup.h"

#include <gtest/gtest.h>

#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "desktop/ui_assets.h"

namespace qb::desktop {
namespace {

TEST(Onboarding, NeededUnlessSettingsSayOnboardedAndWaitedForOnlyWithTheWebUi) {
  testing::TempDir data{"onboarding"};
  testing::ScopedEnv data_env{"QUILLBAY_DATA_DIR", data.path().string()};
  const auto settings = data.path() / "settings.json";
  EXPECT_TRUE(onboarding_needed());  // no settings.json
  // Only the JSON boolean true ends onboarding: the string "true", the number 1 and cut-off JSON
  // leave it needed.
  const std::pair<const char*, bool> cases[] = {
      {R"({"onboarded": true})", false},
      {R"({"onboarded": false})", true},
      {R"({"onboarded": "true"})", true},
      {R"({"onboarded": 1})", true},
      {R"([true])", true},
      {R"({"onboarded": tru)", true},
      {R"({})", true},
  };
  for (const auto& [text, needed] : cases) {
    testing::write_file(settings, text);
    EXPECT_EQ(onboarding_needed(), needed) << text;
  }

  // Onboarding needed: waited for only when the program carries the UI with its wizard.
  testing::write_file(settings, "{}");
  const ui::UiAsset without_index[] = {{"/assets/a.js", "text/javascript", "\"a\"", ""}};
  const ui::UiAsset with_index[] = {{"/assets/a.js", "text/javascript", "\"a\"", ""},
                                    {"/index.html", "text/html", "\"i\"", ""}};
  EXPECT_FALSE(wait_for_onboarding({}));
  EXPECT_FALSE(wait_for_onboarding(without_index));
  EXPECT_TRUE(wait_for_onboarding(with_index));
  // Once onboarded, the index page no longer matters, as the settings are asked first.
  testing::write_file(settings, R"({"onboarded": true})");
  EXPECT_FALSE(wait_for_onboarding(with_index));
}

}  // namespace
}  // namespace qb::desktop
