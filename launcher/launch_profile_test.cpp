/*
 * Checks how a launch profile's JSON text becomes a LaunchProfile, and how the profile and
 * terminal name helpers treat good and bad names. The fixture tests write a small JSON file into a
 * temporary folder and read it back through load_path, so the file name takes part in the result
 * as well as the text. Refusals are checked through the error chain: its front message names the
 * failed stage and its last entry carries the reader's own complaint. The plain tests below call
 * the name functions directly and touch no files.
 */
#include "launcher/launch_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/temp_dir.h"

namespace qb::launcher::launch_profile {
namespace {

using terminal::TerminalKind;

class ProfileFile : public ::testing::Test {
 protected:
  // The file name matters because its stem can become the profile id. With the default name, a
  // profile that gives no id of its own ends up with "4f2a".
  std::expected<LaunchProfile, errors::ChainError> load(std::string_view text,
                                                        std::string name = "4f2a.json") {
    return load_path(dir_.file(name, text).string());
  }
  qb::testing::TempDir dir_{"launch-profile"};
};

TEST_F(ProfileFile, OnlyAgentTakesDefaultsAndTheFileStemAsProfileId) {
  // The text starts with a UTF-8 byte order mark and ends in spaces, a tab and a line break, and
  // it must still parse as one object.
  auto p = load("\xEF\xBB\xBF{\"agent\":\"codex\"} \r\n\t");
  ASSERT_TRUE(p.has_value()) << p.error().chained();
  LaunchProfile want;
  want.schema_version = 1;
  want.agent = "codex";
  want.profile_id = "4f2a";
  // Comparing the whole struct also proves that the fields not set in `want` keep their defaults
  // after loading.
  EXPECT_EQ(*p, want);
}

TEST_F(ProfileFile, FieldsAndProfileIdChoice) {
  struct Case {
    std::string text;
    std::optional<std::string> profile_id;
  };
  // "profileId" wins over "id", and "id" wins over the file stem. An empty string counts as given,
  // so `"profileId":""` yields "" and not "x", while null counts as absent and falls through to
  // "4f2a".
  const std::vector<Case> cases = {
      {R"({"agent":"a","profileId":"p1","id":"x"})", "p1"},
      {R"({"agent":"a","id":"x"})", "x"},
      {R"({"agent":"a","profileId":"","id":"x"})", ""},
      {R"({"agent":"a","profileId":null,"schemaVersion":null})", "4f2a"},
      {R"({"agent":"a","schemaVersion":1})", "4f2a"},
  };
  for (const auto& c : cases) {
    auto p = load(c.text);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().chained();
    EXPECT_EQ(p->profile_id, c.profile_id) << c.text;
    EXPECT_EQ(p->schema_version, 1u);
    // A JSON "id" ends up in profile_id; the struct's own id field stays empty even for the cases
    // that give one.
    EXPECT_FALSE(p->id.has_value());
  }
  // The env object repeats "B", and the last value wins: "1" is replaced by "3". This differs from
  // a repeated field of the profile itself, such as "agent", which is refused in the next test.
  auto full = load(R"({"agent":"codex","workspace":null,"terminal":"pwsh",
    "env":{"B":"1","A":"2","B":"3"},"args":{"native":["a","b"]},"cleanupPaths":["/x"],
    "windowsProcessProbe":"Codex","command":"codex --x","executablePath":"/bin/true"})");
  ASSERT_TRUE(full.has_value()) << full.error().chained();
  EXPECT_EQ(full->workspace, std::nullopt);
  EXPECT_EQ(full->terminal, TerminalKind::Powershell7);
  EXPECT_EQ(full->env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "3"}}));
  EXPECT_EQ(full->args.native, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->cleanup_paths, std::vector<std::string>{"/x"});
  // An args object without "native" is accepted and means no arguments, whereas null in place of
  // the object is refused.
  auto empty_args = load(R"({"agent":"a","args":{}})");
  ASSERT_TRUE(empty_args.has_value());
  EXPECT_TRUE(empty_args->args.native.empty());
}

TEST_F(ProfileFile, RefusalsNameTheFileAndTheReadersFault) {
  // A well-formed but unknown version gets its own message, while a value that doesn't fit the
  // field's type is a parse failure: 4294967296 is 2^32, one more than a 32-bit unsigned number
  // can hold. Null is refused for agent, env, args and cleanupPaths, although profileId and
  // schemaVersion accept it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"agent":"a","schemaVersion":2})", "unsupported launch profile schemaVersion 2"},
      {R"({"agent":"a","schemaVersion":-1})", "parse launch profile"},
      {R"({"agent":"a","schemaVersion":1.5})", "parse launch profile"},
      {R"({"agent":"a","schemaVersion":4294967296})", "parse launch profile"},
      {R"({"agent":null})", "parse launch profile"},
      {R"({"workspace":"/"})", "parse launch profile"},
      {R"({"agent":"a","env":null})", "parse launch profile"},
      {R"({"agent":"a","args":null})", "parse launch profile"},
      {R"({"agent":"a","cleanupPaths":null})", "parse launch profile"},
      {R"({"agent":"a","args":["x"]})", "parse launch profile"},
      {R"({"agent":"a","args":{"native":["x"],"extra":[]}})", "parse launch profile"},
      {R"({"agent":"a","env":{"A":1}})", "parse launch profile"},
      {R"({"agent":"a","agent":"b"})", "parse launch profile"},
      {R"({"agent":"a"} {})", "parse launch profile"},
      {R"({"agent":"a","terminal":"native"})", "parse launch profile"},
  };
  for (const auto& [text, want] : cases) {
    auto p = load(text);
    ASSERT_FALSE(p.has_value()) << text;
    // The comparison is by prefix because the front message may go on after the stage name.
    EXPECT_TRUE(p.error().message().starts_with(want)) << text << ": " << p.error().chained();
  }
  auto terminal = load(R"({"agent":"a","terminal":"PowerShell"})");
  ASSERT_FALSE(terminal.has_value());
  // The last chain entry is the innermost cause. Column 36 is the closing quote of "PowerShell":
  // the value opens at column 25 and takes twelve characters with its quotes.
  EXPECT_EQ(
      terminal.error().chain().back(),
      "terminal: unknown variant `PowerShell`, expected one of `system-terminal`, `terminal`, "
      "`iterm2`, `power-shell`, `powershell`, `powershell-7`, `powershell7`, `pwsh`, "
      "`windows-terminal-power-shell`, `windows-terminal-powershell`, "
      "`windows-terminal-power-shell-7`, `windows-terminal-powershell-7`, "
      "`windows-terminal-powershell7`, `gnome-terminal`, `konsole`, `xfce-terminal`, "
      "`xfce4-terminal`, `xterm`, `kitty`, `alacritty`, `wez-term`, `wezterm` at line 1 "
      "column 36");
  auto unknown = load(R"({"agent":"a","args":{"nat":[]}})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().chain().back().find("`nat`"), std::string::npos);

  // The byte 0xFF can't occur in UTF-8. Such a file fails in the reading stage, so the message
  // says "read" where malformed JSON says "parse".
  const auto not_utf8 = dir_.file("bad.json", "{\"agent\":\"\xff\"}");
  auto bad = load_path(not_utf8.string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "read launch profile " + not_utf8.string());
}

TEST(LaunchProfileNames, FallbackIdAndValidation) {
  // Just the last extension is removed, so "a.b.json" gives "a.b", and a name whose single dot
  // comes first is kept whole. A stem that is blank or not valid UTF-8 gives no id.
  EXPECT_EQ(fallback_id("/x/profiles/4f2a.json"), "4f2a");
  EXPECT_EQ(fallback_id("/x/a.b.json"), "a.b");
  EXPECT_EQ(fallback_id("/x/.hidden"), ".hidden");
  EXPECT_EQ(fallback_id("/x/   .json"), std::nullopt);
  EXPECT_EQ(fallback_id("/x/\xff.json"), std::nullopt);

  // Blank names, path separators of either kind and two dots in a row are refused wherever they
  // stand in the name. A single dot or a space between letters is fine, as the accepted list below
  // shows.
  for (std::string_view bad : {"", "   ", ".", "..", "a..b", "..a", "a/b", "a\\b"}) {
    auto r = validate_name(bad, "profile");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid profile name '" + std::string(bad) + "'");
  }
  for (std::string_view ok : {"team", "Team", "a b", "a.b", "x"}) {
    EXPECT_TRUE(validate_name(ok, "profile").has_value()) << ok;
  }
}

TEST(LaunchTerminalNames, AliasesReadAsTheirKindAndKindsShowTheirCanonicalName) {
  const std::vector<std::pair<std::string_view, TerminalKind>> cases = {
      {"power-shell", TerminalKind::Powershell},
      {"pwsh", TerminalKind::Powershell7},
      {"powershell7", TerminalKind::Powershell7},
      {"windows-terminal-power-shell-7", TerminalKind::WindowsTerminalPowershell7},
      {"xfce-terminal", TerminalKind::Xfce4Terminal},
      {"wez-term", TerminalKind::Wezterm},
      {"system-terminal", TerminalKind::SystemTerminal},
  };
  // Several spellings may lead to one kind, but the way back gives one name: "pwsh" reads as
  // Powershell7, which is shown as "powershell-7".
  for (const auto& [name, kind] : cases) EXPECT_EQ(terminal_from_name(name), kind) << name;
  EXPECT_EQ(launch_terminal_name(TerminalKind::Xfce4Terminal), "xfce4-terminal");
  EXPECT_EQ(launch_terminal_name(TerminalKind::Powershell7), "powershell-7");
  // Matching is exact, so a capital letter or a leading space is enough to make a name unknown.
  for (std::string_view bad : {"native", "PowerShell", " xterm", ""}) {
    EXPECT_EQ(terminal_from_name(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qb::launcher::launch_profile
