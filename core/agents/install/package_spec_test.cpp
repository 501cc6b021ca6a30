/*
 * Checks how package specs are split, tagged and shortened to a command name, and how the
 * configured registry ends up in npm's argument list. The spec tests are tables of inputs run
 * through one loop, with the spec printed on failure. The registry tests use a fixture whose
 * environment and settings file start without a registry, then add sources one after another and
 * rebuild the arguments after each change.
 */
#include "core/agents/install/package_spec.h"

#include <gtest/gtest.h>

#include "core/agents/install/fake_npm_test_support.h"
#include "core/process/env/npm.h"

namespace qb::agents::install {
namespace {

TEST(NpmPackageSpec, SplitsAtTheLastAtOutsideTheScope) {
  struct Case {
    std::string_view spec;
    std::string_view name;
    std::optional<std::string_view> version;
  };
  // A missing version and an empty one are different results: "name" gives nullopt, while
  // "pi-acp@" gives an empty text. With several "@" the last one splits, so "a@b@c" becomes "a@b"
  // and "c".
  const Case cases[] = {
      {"pi-acp@0.0.27", "pi-acp", "0.0.27"},
      {"@agentclientprotocol/claude-agent-acp@0.66.0", "@agentclientprotocol/claude-agent-acp",
       "0.66.0"},
      {"@scope/name@1.2.3", "@scope/name", "1.2.3"},
      {"name@^1", "name", "^1"},
      {"name", "name", std::nullopt},
      {"@scope/name", "@scope/name", std::nullopt},
      {"@scope@1.0", "@scope@1.0", std::nullopt},  // no "/" before the last "@"
      {"@", "@", std::nullopt},
      {"  pi-acp@latest  ", "pi-acp", "latest"},
      {"\u3000pi-acp@1\u00a0", "pi-acp", "1"},  // Unicode white space is trimmed too
      {"pi-acp@", "pi-acp", ""},
      {"a@b@c", "a@b", "c"},
      {"@a/b@c@d", "@a/b@c", "d"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = split_package_spec(c.spec);
    EXPECT_EQ(got.name, c.name) << c.spec;
    EXPECT_EQ(got.version, c.version) << c.spec;
  }
}

TEST(NpmPackageSpec, LatestTagAndDefaultBinName) {
  // The empty version of "pi-acp@" counts as a version, so nothing is appended. "@scope" has no
  // usable separator and does get the tag.
  const std::pair<std::string_view, std::string_view> latest[] = {
      {"pi-acp", "pi-acp@latest"}, {" @scope/name ", "@scope/name@latest"},
      {"@scope", "@scope@latest"}, {"pi-acp@0.0.27", "pi-acp@0.0.27"},
      {"pi-acp@", "pi-acp@"},      {"", "@latest"},
  };
  for (const auto& [spec, want] : latest) EXPECT_EQ(latest_package_spec(spec), want) << spec;

  const std::pair<std::string_view, std::string_view> bins[] = {
      {"@agentclientprotocol/claude-agent-acp@0.66.0", "claude-agent-acp"},
      {"pi-acp@0.0.27", "pi-acp"},
      {"@scope/", ""},
      {"@scope", "@scope"},
  };
  for (const auto& [spec, want] : bins) EXPECT_EQ(default_bin_name(spec), want) << spec;
}

class NpmRegistryArgs : public testing::NpmDataDirTest {
 protected:
  std::vector<std::string> args() const { return npm_args_with_registry({"install", "pi-acp"}); }
  static std::vector<std::string> with(std::string url) {
    return {"install", "pi-acp", "--registry", std::move(url)};
  }
};

// Sources stay in place as stronger ones are added, so each step also proves precedence:
// STARTKIT_NPM_REGISTRY beats QUILLBAY_NPM_REGISTRY, which beats the settings file.
TEST_F(NpmRegistryArgs, FirstConfiguredSourceWins) {
  EXPECT_EQ(args(), (std::vector<std::string>{"install", "pi-acp"}));

  write_settings(R"({"startkit": {"source": "cn"}})");
  EXPECT_EQ(args(), with(std::string(process::env::kMirrorNpmRegistry)));

  env_.set("QUILLBAY_NPM_REGISTRY", "https://q.example/");
  EXPECT_EQ(args(), with("https://q.example/"));

  env_.set("STARTKIT_NPM_REGISTRY", "   ");  // blank: skipped
  EXPECT_EQ(args(), with("https://q.example/"));

  // The surrounding blanks must not reach the npm argument.
  env_.set("STARTKIT_NPM_REGISTRY", "  https://s.example/  ");
  EXPECT_EQ(args(), with("https://s.example/"));
}

TEST_F(NpmRegistryArgs, OnlyExactSourceNamesSelectARegistry) {
  // A differently cased name, a value that is not a string and an unreadable document all count as
  // no registry, not as an error.
  for (const char* doc :
       {R"({"startkit": {"source": "Global"}})", R"({"startkit": {"source": 1}})", "not json"}) {
    write_settings(doc);
    EXPECT_EQ(args(), (std::vector<std::string>{"install", "pi-acp"})) << doc;
  }
  write_settings(R"({"startkit": {"source": "global"}})");
  EXPECT_EQ(args(), with(std::string(process::env::kPublicNpmRegistry)));
}

}  // namespace
}  // namespace qb::agents::install
