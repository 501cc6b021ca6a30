/*
 * Checks both launch renderers and their naming helpers against exact expected output. spec()
 * supplies a complete Anthropic-style spec, and the tests change only the members they are about
 * before rendering. The fixture comes from the settings test support, since the expected extension
 * path is built from the profile's state directory. Two tests compare full rendered texts, one
 * walks the failure messages in order, and the last covers sanitized names and quoting.
 */
#include "core/profiles/pi_launch.h"

#include <gtest/gtest.h>

#include "core/config/settings_test_support.h"
#include "core/json/json.h"
#include "core/profiles/render_files.h"

namespace qb::profiles::pi_launch {
namespace {

render::ModelLaunchSpec spec() {
  render::ModelLaunchSpec s;
  s.provider_key = "quillbay-work-anthropic";
  // The spaces around the key are deliberate input: the tests expect them unchanged in the
  // environment, which shows that the blank check does not trim what is exported.
  s.api_key = "  sk-secret ";
  s.base_url = "https://api.acme.test";
  s.model = "acme-1";
  s.profile_id = "work";
  s.provider_label = "Acme AI";
  s.api_kind = "anthropic";
  return s;
}

class PiLaunch : public config::testing::TempDataDirTest {};

TEST_F(PiLaunch, ExtensionModuleArgumentsAndKeyVariable) {
  auto s = spec();
  s.context_window = 200000;
  s.image_input = s.file_input = s.reasoning = s.auth_header = true;
  // Given in the order x-b, X-A but expected as X-A, x-b: the map sorts by byte, and "X" (0x58)
  // comes before "x" (0x78).
  s.headers = {{"x-b", "2"}, {"X-A", "1"}};
  const auto out = render_pi_launch(s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->env, (render::EnvList{{"QUILLBAY_PI_API_KEY", "  sk-secret "}}));
  EXPECT_FALSE(out->state_file_env);
  // Built from the state directory at run time, because its location depends on the test's data
  // directory.
  const std::string path =
      (render::profile_state_dir("work") / "pi-provider-quillbay-work-anthropic.mjs").string();
  EXPECT_EQ(out->args, (std::vector<std::string>{"--extension", path, "--provider",
                                                 "quillbay-work-anthropic", "--model", "acme-1"}));
  ASSERT_EQ(out->settings_files.size(), 1u);
  EXPECT_EQ(out->settings_files[0].rel_path, "pi-provider-quillbay-work-anthropic.mjs");
  // The whole module is compared as text, so member order, two-space indentation and the final
  // line feed are all part of the expectation. With a window of 200000 the output limit stays at
  // 16384.
  EXPECT_EQ(out->settings_files[0].contents,
            R"(export default function (pi) {
  pi.registerProvider("quillbay-work-anthropic", {
  "name": "Acme AI",
  "baseUrl": "https://api.acme.test",
  "apiKey": "$QUILLBAY_PI_API_KEY",
  "api": "anthropic-messages",
  "models": [
    {
      "id": "acme-1",
      "name": "acme-1",
      "input": [
        "text",
        "image",
        "file"
      ],
      "contextWindow": 200000,
      "maxTokens": 16384,
      "cost": {
        "input": 0,
        "output": 0,
        "cacheRead": 0,
        "cacheWrite": 0
      },
      "reasoning": true
    }
  ],
  "headers": {
    "X-A": "1",
    "x-b": "2"
  },
  "authHeader": true
});
}
)");
  // States the rule on its own, so it still holds if the expected text above is ever edited: the
  // file names the variable, not the key.
  EXPECT_EQ(out->settings_files[0].contents.find("sk-secret"), std::string::npos);
}

TEST_F(PiLaunch, QbAgentModelConfiguration) {
  // The first case leaves the window out and gets 128000 with a limit of 16384. The second has a
  // window of 8000, which also caps the limit at 8000, and sets file input, which must not show up
  // in "input". The third turns on the optional members and expects them after "input".
  const struct {
    std::optional<std::uint64_t> window;
    bool image, file, extras;
    std::string config;
  } cases[] = {
      {std::nullopt, false, false, false,
       R"({"provider":"quillbay-work-anthropic","api":"anthropic-messages",)"
       R"("baseUrl":"https://api.acme.test","model":"acme-1","contextWindow":128000,)"
       R"("maxTokens":16384,"input":["text"]})"},
      {8000, false, true, false,
       R"({"provider":"quillbay-work-anthropic","api":"anthropic-messages",)"
       R"("baseUrl":"https://api.acme.test","model":"acme-1","contextWindow":8000,)"
       R"("maxTokens":8000,"input":["text"]})"},
      {200000, true, true, true,
       R"({"provider":"quillbay-work-anthropic","api":"anthropic-messages",)"
       R"("baseUrl":"https://api.acme.test","model":"acme-1","contextWindow":200000,)"
       R"("maxTokens":16384,"input":["text","image"],"reasoning":true,"headers":{"A":"1"},)"
       R"("authHeader":true})"},
  };
  for (const auto& c : cases) {
    auto s = spec();
    s.context_window = c.window;
    s.image_input = c.image;
    s.file_input = c.file;
    if (c.extras) {
      s.reasoning = s.auth_header = true;
      s.headers = {{"A", "1"}};
    }
    // The renderer takes its spec by value, so what it moves out comes from a copy.
    const auto out = render_qb_agent_launch(s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->env, (render::EnvList{{"QUILLBAY_MODEL_CONFIG", c.config},
                                         {"QUILLBAY_MODEL_API_KEY", "  sk-secret "}}));
    EXPECT_TRUE(out->settings_files.empty());
    EXPECT_TRUE(out->args.empty());
  }
}

TEST_F(PiLaunch, FailuresInCheckOrder) {
  // The earlier cases break several members at once, so the message shows which check runs first:
  // key, then base URL, then model, then api kind.
  const struct {
    std::function<void(render::ModelLaunchSpec&)> change;
    std::string pi, qb_agent;
  } cases[] = {
      {[](auto& s) {
         // A space and a tab count as no key, just as an empty text would.
         s.api_key = " \t";
         s.base_url.clear();
         s.model.clear();
       },
       "profile 'work' has no api_key credential for Pi launch",
       "profile 'work' has no api_key credential for Quillbay Agent launch"},
      {[](auto& s) {
         // U+3000 is the ideographic space; it counts as blank only because the trimming knows
         // Unicode white space and not just ASCII.
         s.base_url = "\u3000";
         s.model.clear();
       },
       "profile 'work' has no base URL configured for Pi launch",
       "profile 'work' has no base URL configured for Quillbay Agent launch"},
      {[](auto& s) { s.model = " "; }, "profile 'work' has no model configured for Pi launch",
       "profile 'work' has no model configured for Quillbay Agent launch"},
      {[](auto& s) { s.api_kind = "gemini"; }, "Pi launch is not wired for api kind 'gemini'",
       "Pi launch is not wired for api kind 'gemini'"},
  };
  for (const auto& c : cases) {
    auto s = spec();
    c.change(s);
    // The same spec goes to both renderers. Apart from the api kind message, which comes from the
    // shared mapping, the two texts differ in the launch name.
    EXPECT_EQ(render_pi_launch(s).error().message(), c.pi);
    EXPECT_EQ(render_qb_agent_launch(s).error().message(), c.qb_agent);
  }
}

TEST_F(PiLaunch, NamesAndProviderIds) {
  // The slash and the space become one underscore each.
  EXPECT_EQ(extension_file_name("a/b c"), "pi-provider-a_b_c.mjs");
  // An empty key still gives a usable file name, with "profile" in its place.
  EXPECT_EQ(extension_file_name(""), "pi-provider-profile.mjs");
  EXPECT_EQ(pi_provider_id("work", "anthropic"), "quillbay-work-anthropic");
  // Only the space is replaced; hyphens inside a segment are kept.
  EXPECT_EQ(pi_provider_id("my profile", "bridge-anthropic-openai-chat"),
            "quillbay-my_profile-bridge-anthropic-openai-chat");
  EXPECT_EQ(*pi_api_name("openai-chat"), "openai-completions");
  EXPECT_EQ(*pi_api_name("openai-responses"), "openai-responses");
  EXPECT_EQ(input_modalities(false, true), (std::vector<std::string>{"text", "file"}));

  auto s = spec();
  // Quotes in the key exercise both treatments: escaped in the module source, replaced in the file
  // name.
  s.provider_key = "say \"hi\"";
  const auto out = render_pi_launch(s);
  ASSERT_TRUE(out);
  EXPECT_NE(out->settings_files[0].contents.find(R"(pi.registerProvider("say \"hi\"", {)"),
            std::string::npos);
  // The space and the opening quote give the two underscores after "say", the closing quote gives
  // the last one.
  EXPECT_EQ(out->settings_files[0].rel_path, "pi-provider-say__hi_.mjs");
}

}  // namespace
}  // namespace qb::profiles::pi_launch
