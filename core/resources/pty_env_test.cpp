/*
 * Checks the shipped terminal environment and themes, then the rules for reading such a catalog
 * from short texts. Reading problems come back as an error string naming the file, so the tests
 * compare messages and expect no exception.
 */
#include "core/resources/pty_env.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/resources/catalog_read.h"

namespace qb::resources {
namespace {

TEST(ResourcesPtyEnv, CatalogHoldsTheEnvironmentAndBothThemes) {
  const PtyEnvDef& def = pty_env_def();
  // Compares the whole map, so an additional variable fails the test just as a missing one does.
  EXPECT_EQ(def.env,
            (std::map<std::string, std::string>{
                {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"CLICOLOR", "1"}}));
  ASSERT_EQ(def.themes.size(), 2u);
  const PtyTheme& light = def.themes.at("light");
  EXPECT_EQ(light.fg, "1e293b");
  EXPECT_EQ(light.bg, "ffffff");
  EXPECT_EQ(light.COLORFGBG, "0;15");
  const PtyTheme& dark = def.themes.at("dark");
  EXPECT_EQ(dark.fg, "c8c8d8");
  EXPECT_EQ(dark.bg, "0d0d0d");
  // The reverse of the light theme's "0;15", as foreground and background trade places.
  EXPECT_EQ(dark.COLORFGBG, "15;0");
}

TEST(ResourcesPtyEnv, ReadingRules) {
  auto read = [](std::string_view text) { return read_catalog<PtyEnvDef>("pty-env.json", text); };

  // Both fields must be present, but either may be empty: "themes" is {} here and still reads.
  auto empty = read(R"({"env": {"A": "1", "A": "2"}, "themes": {}})");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->themes.empty());
  EXPECT_EQ(empty->env.at("A"), "2");  // a repeated map key keeps its last value

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      // Keys are exact: the lower-case spelling is skipped and the real field is then missing.
      {R"({"env": {}, "themes": {"dark": {"fg": "a", "bg": "b", "colorfgbg": "15;0"}}})",
       "missing field `COLORFGBG`"},
      {R"({"env": {"TERM": 256}, "themes": {}})", "invalid type: integer `256`, expected a string"},
      {R"({"env": null, "themes": {}})", "invalid type: null, expected a map"},
      {R"({"themes": {}})", "missing field `env`"},
      {R"({"env": {}, "themes": {"dark": "x"}})", "expected struct PtyTheme"},
      {R"([])", "expected struct PtyEnvDef"},
  };
  // Every failure has to carry the file name in front and the specific cause somewhere after it.
  for (const Case& c : cases) {
    auto result = read(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_TRUE(result.error().starts_with("Failed to parse pty-env.json: ")) << result.error();
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
}

}  // namespace
}  // namespace qb::resources
