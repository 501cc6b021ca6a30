/*
 * Tests the choice of terminal against a temporary settings file and a PATH with a single
 * directory. Each test writes the settings it needs, adds a terminal program or leaves the
 * directory empty, and then checks the returned kind or the exact error text. Several also read
 * the settings file back, to show when a choice is stored and when the file stays as it was.
 */
#include "launcher/platform_terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/paths.h"
#include "core/config/settings_test_support.h"
#include "core/json/json.h"
#include "core/testing/env.h"
#include "core/testing/files.h"

namespace qb::launcher::platform {
namespace {

using terminal::TerminalKind;

class TerminalChoice : public config::testing::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    // PATH names only the test's own directory, so terminals installed on the machine cannot
    // change a result.
    path_env_.set("PATH", bin_.string());
  }
  // The script only has to be found on PATH under this name; no test here starts it.
  void add_terminal(const std::string& name) { qb::testing::write_script(bin_ / name, "exit 0"); }
  std::string settings_text() { return qb::testing::read_file(root() / "settings.json"); }
  qb::testing::TempDir dir_{"terminal"};
  // Built from dir_, so it must stay declared after it.
  std::filesystem::path bin_ = dir_.dir("bin");
  qb::testing::ScopedEnv path_env_;
};

TEST_F(TerminalChoice, ProfileRequestIsTakenOrRefusedWithoutLookingAtSettings) {
  // This stored name would be an error if it were read, and no terminal is on PATH, so success
  // below shows that a request needs neither.
  write_settings(R"({"launcher":{"terminal":"bogus"}})");
  EXPECT_EQ(select_terminal(TerminalKind::SystemTerminal), TerminalKind::SystemTerminal);
  for (auto [kind, name] : std::vector<std::pair<TerminalKind, std::string>>{
           {TerminalKind::Iterm2, "iterm2"},
           {TerminalKind::Powershell7, "powershell-7"},
           {TerminalKind::Xfce4Terminal, "xfce4-terminal"},
           {TerminalKind::Kitty, "kitty"}}) {
    EXPECT_EQ(select_terminal(kind).error().message(),
              "launch profile terminal '" + name + "' is not supported on this platform");
  }
}

TEST_F(TerminalChoice, StoredChoiceIsCheckedAsStored) {
  // Detection would succeed here, so the errors below show that a bad stored value is reported and
  // not replaced by a detected terminal.
  add_terminal("xterm");
  const std::string path = config::settings_path().string();
  // Names are case-sensitive, as 'Xterm' shows. The aliases "xfce-terminal" and "pwsh" are
  // recognised first and then refused under their canonical names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "settings config " + path + " launcher.terminal must be a string"},
      {"3", "settings config " + path + " launcher.terminal must be a string"},
      {"\"\"", "settings config " + path + " has unknown launcher.terminal ''"},
      {"\"Xterm\"", "settings config " + path + " has unknown launcher.terminal 'Xterm'"},
      {"\"xfce-terminal\"",
       "settings config " + path + " terminal 'xfce4-terminal' is not supported on this platform"},
      {"\"pwsh\"",
       "settings config " + path + " terminal 'powershell-7' is not supported on this platform"},
  };
  for (const auto& [value, want] : cases) {
    write_settings(R"({"launcher":{"terminal":)" + value + "}}");
    auto r = select_terminal(std::nullopt);
    ASSERT_FALSE(r.has_value()) << value;
    EXPECT_EQ(r.error().message(), want);
  }
  write_settings(R"({"launcher":{"terminal":"system-terminal"}})");
  EXPECT_EQ(select_terminal(std::nullopt), TerminalKind::SystemTerminal);
  // Text that does not parse is an error, not the same as having no stored choice.
  write_settings("{broken");
  EXPECT_FALSE(select_terminal(std::nullopt).has_value());
}

TEST_F(TerminalChoice, DetectedTerminalIsStoredUnderItsName) {
  // The program is wezterm, but the stored value names the kind, "system-terminal".
  add_terminal("wezterm");
  // A missing file is created; a launcher that is no object is replaced.
  ASSERT_EQ(select_terminal(std::nullopt), TerminalKind::SystemTerminal);
  // The whole text is compared, which fixes the added "workspaces" list, the key order, the
  // two-space indent and the missing final newline.
  EXPECT_EQ(
      settings_text(),
      "{\n  \"workspaces\": [],\n  \"launcher\": {\n    \"terminal\": \"system-terminal\"\n  }\n}");
  write_settings(R"({"launcher":"odd","x":1})");
  ASSERT_EQ(select_terminal(std::nullopt), TerminalKind::SystemTerminal);
  auto doc = json::Json::parse(settings_text());
  EXPECT_EQ(doc["launcher"], json::Json::parse(R"({"terminal":"system-terminal"})"));
  // Replacing the odd launcher value must keep unrelated keys.
  EXPECT_EQ(doc["x"], 1);

  // Another process stored a choice meanwhile: it is checked and used, nothing is rewritten.
  write_settings(R"({"launcher":{"terminal":"kitty"}})");
  // Calling this directly reproduces the moment after select_terminal saw no choice and detected a
  // terminal, while the file now holds one.
  EXPECT_EQ(terminal_from_settings(config::settings_path(), TerminalKind::SystemTerminal)
                .error()
                .message(),
            "settings config " + config::settings_path().string() +
                " terminal 'kitty' is not supported on this platform");
  // The compact text would come back indented if the file had been rewritten.
  EXPECT_EQ(settings_text(), R"({"launcher":{"terminal":"kitty"}})");
  // A root that is valid JSON but no object is refused, since it has no place for the launcher
  // key.
  write_settings("[]");
  EXPECT_EQ(terminal_from_settings(config::settings_path(), TerminalKind::SystemTerminal)
                    .error()
                    .message()
                    .find("must contain a JSON object") != std::string::npos,
            true);
}

TEST_F(TerminalChoice, NothingFoundFailsAndStoresNothing) {
  // No terminal script is added, so the search has an empty directory to look through.
  write_settings(R"({"workspaces":[]})");
  auto r = select_terminal(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), no_terminal_text());
  EXPECT_EQ(settings_text(), R"({"workspaces":[]})");
  // Detection must also report none when PATH is not set at all.
  qb::testing::ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_FALSE(detect_terminal().has_value());
}

}  // namespace
}  // namespace qb::launcher::platform
