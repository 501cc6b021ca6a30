/*
 * Tables of inputs and expected results for the text helpers behind the update checks: finding a
 * version in a tool's output, splitting an npm package spec, and reading a brew JSON document. The
 * helpers take plain text, so no server or child process is set up. Each row's input is streamed
 * into the failure text, which tells the failing row.
 */
#include "desktop/onboarding/update_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qb::desktop::onboarding {
namespace {

TEST(ExtractVersion, FindsTheFirstDottedTripleToken) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> version;
  };
  const Case cases[] = {
      {"2.0.14 (Claude Code)", "2.0.14"},
      {"codex-cli 0.40.0", "0.40.0"},
      {"v1.2.3", "1.2.3"},
      {"vvv1.2.3", "1.2.3"},
      {"version 1.2", std::nullopt},
      {"", std::nullopt},
      {"tool 1.2.3-beta.1 (build 7)", "1.2.3-beta.1"},
      {"1.2.x 4.5.6", "4.5.6"},      // the third part must begin with a digit
      {"a.b.3 1.2.", std::nullopt},  // letters in the first parts; an empty third part
      {"..1", "..1"},                // empty first parts pass
      {"V1.2.3", std::nullopt},      // only a lower-case "v" is dropped
      {"gemini/0.9.0", "0.9.0"},
  };
  for (const auto& c : cases) {
    auto got = extract_version(c.text);
    if (c.version) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.version) << c.text;
    } else {
      // The streamed operands are evaluated only when the expectation fails, which is when got
      // holds a value, so *got is never read from an empty optional.
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << *got;
    }
  }
}

TEST(PackageSpecs, PinnedVersionNameAndRegistryPath) {
  struct Case {
    std::string_view spec;
    std::string_view pinned;
    std::string_view name;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"@agentclientprotocol/claude-agent-acp@0.66.0", "0.66.0",
       "@agentclientprotocol/claude-agent-acp", "%40agentclientprotocol%2Fclaude-agent-acp"},
      {"@google/gemini-cli", "", "@google/gemini-cli", "%40google%2Fgemini-cli"},
      {"opencode-ai", "", "opencode-ai", "opencode-ai"},
      {"opencode-ai@1.2.3", "1.2.3", "opencode-ai", "opencode-ai"},
      {"name@", "", "name", "name"},
      {"@scope", "", "", ""},
  };
  // An "@" at the front marks a scope, not a version, so "@scope" gives no name at all, while
  // "name@" keeps its name and has an empty version.
  for (const auto& c : cases) {
    EXPECT_EQ(pinned_package_version(c.spec), c.pinned) << c.spec;
    EXPECT_EQ(package_name(c.spec), c.name) << c.spec;
    EXPECT_EQ(encoded_package_name(package_name(c.spec)), c.encoded) << c.spec;
  }
}

TEST(BrewInfo, ReadsTheCaskOrFormulaVersion) {
  struct Case {
    std::string_view output;
    bool cask;
    std::optional<std::string_view> version;
  };
  const Case cases[] = {
      {R"({"casks":[{"version":"0.41.0"}],"formulae":[]})", true, "0.41.0"},
      {R"({"formulae":[{"versions":{"stable":"1.0.7"}}]})", false, "1.0.7"},
      {R"({"casks":[]})", true, std::nullopt},
      {R"({"formulae":[{"versions":{"stable":7}}]})", false, std::nullopt},
      {R"({"casks":[{"version":"1"}]})", false, std::nullopt},
      {"[]", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The two layers differ: the expected fails for text that is not JSON, the optional is empty
    // for JSON without the wanted version. The flag picks the list, so a cask version asked for as
    // a formula gives none.
    auto got = brew_info_version(c.output, c.cask);
    ASSERT_TRUE(got.has_value()) << c.output;
    EXPECT_EQ(*got, c.version ? std::optional<std::string>(*c.version) : std::nullopt) << c.output;
  }
  auto broken = brew_info_version("not json", true);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("parse brew info: ")) << broken.error();
}

}  // namespace
}  // namespace qb::desktop::onboarding
