/*
 * Checks how desktop apps are found, from the pure text rules up to scans that write the detection
 * file. The first cases compare candidate paths, scripts, queries and parsed listings with literal
 * values, and they pass the platform or folder explicitly so that the Windows and macOS rules run
 * on any build. One case runs small shell scripts as real child processes to test the exit code
 * and time limit. The last two use a shared fixture for the local application data folder, the
 * runtime and the detection file, and their steps build on files left by earlier steps.
 */
#include "desktop/apps/detection.h"

#include <gtest/gtest.h>

#include "core/resources/launch.h"
#include "core/testing/files.h"
#include "desktop/apps/test_support.h"

namespace qb::desktop::apps {
namespace {

namespace sfs = std::filesystem;
using Paths = std::vector<sfs::path>;
using Strings = std::vector<std::string>;
using qb::testing::write_file;
using namespace std::chrono_literals;

TEST(DesktopDetection, WindowsInstallPlacesInTheirOrder) {
  qb::testing::TempDir tmp{"local"};
  const sfs::path base = tmp.path();
  // An unknown folder must give no paths at all, rather than relative ones that would be looked up
  // in the working directory.
  EXPECT_EQ(windows_candidates("Claude", std::nullopt), Paths{});
  // Nothing has been created below the base yet, so both places are listed without being there.
  EXPECT_EQ(windows_candidates("Codex", base), (Paths{base / "Programs" / "Codex" / "Codex.exe",
                                                      base / "OpenAI" / "Codex" / "Codex.exe"}));
  // Only names with known places get candidates; no "Programs/Notepad" path is made up from the
  // name.
  EXPECT_EQ(windows_candidates("Notepad", base), Paths{});

  const Paths fixed = {base / "Programs" / "Claude" / "Claude.exe",
                       base / "Anthropic" / "Claude" / "Claude.exe",
                       base / "Claude" / "Claude.exe"};
  // Without an AnthropicClaude folder only the fixed places.
  EXPECT_EQ(windows_candidates("claude", base), fixed);

  // Its version folders follow in descending byte order (app-1.2.0 before app-1.10.0); files
  // are skipped.
  tmp.dir("AnthropicClaude/app-1.10.0");
  // The names are compared as bytes, not as versions: after "app-1." the "2" is greater than the
  // "1" of "10", so 1.2.0 comes first although 1.10.0 is the higher version number.
  tmp.dir("AnthropicClaude/app-1.2.0");
  tmp.file("AnthropicClaude/notes.txt", "");
  Paths expected = fixed;
  expected.push_back(base / "AnthropicClaude" / "app-1.2.0" / "Claude.exe");
  expected.push_back(base / "AnthropicClaude" / "app-1.10.0" / "Claude.exe");
  // The query's case selects the app but does not reach the paths, which keep the spelling
  // "Claude".
  EXPECT_EQ(windows_candidates("CLAUDE", base), expected);

  qb::testing::ScopedEnv env("LOCALAPPDATA", base.string());
  EXPECT_EQ(windows_candidates("Claude"), expected);
  // Taking the variable away must act like an unknown folder, not like an empty path.
  env.set("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(windows_candidates("Claude"), Paths{});
}

TEST(DesktopDetection, ScriptsAndQueriesAsText) {
  EXPECT_EQ(
      start_apps_script("Claude"),
      "$app = Get-StartApps -Name 'Claude' | Select-Object -First 1; if ($app) { $app.AppID }");
  // The doubled quote keeps the name inside its PowerShell literal; a single one would end the
  // literal after "O".
  EXPECT_EQ(
      start_apps_script("O'Neil"),
      "$app = Get-StartApps -Name 'O''Neil' | Select-Object -First 1; if ($app) { $app.AppID }");
  // The upper-case name must still give exactly the script that the launch resources hold for
  // Codex, so a change to either text alone fails here.
  EXPECT_EQ(start_apps_script("CODEX"), resources::codex_app_id_script());

  // The second row needs every step: trimming, dropping the quotes, then the slash, which leaves a
  // name that already ends in ".app". The suffix test is case-sensitive, so "Claude.APP" gets a
  // second ending.
  const std::pair<std::string, std::string> bundles[] = {
      {"Claude", "Claude.app"},   {" \"Claude.app/\" ", "Claude.app"},
      {"Claude//", "Claude.app"}, {"Claude.APP", "Claude.APP.app"},
      {"My App", "My App.app"},
  };
  for (const auto& [name, bundle] : bundles) EXPECT_EQ(macos_bundle_name(name), bundle) << name;

  EXPECT_EQ(macos_candidates("Claude", "/Users/a"),
            (Strings{"/Applications/Claude.app", "/Users/a/Applications/Claude.app",
                     "/Applications/Utilities/Claude.app", "/System/Applications/Claude.app",
                     "/System/Applications/Utilities/Claude.app"}));
  // Two bundle names in four places give eight paths, since without a home folder the
  // ~/Applications place drops out. All places of ChatGPT.app come before the first one of
  // Codex.app.
  EXPECT_EQ(
      macos_candidates("ChatGPT", std::nullopt),
      (Strings{"/Applications/ChatGPT.app", "/Applications/Utilities/ChatGPT.app",
               "/System/Applications/ChatGPT.app", "/System/Applications/Utilities/ChatGPT.app",
               "/Applications/Codex.app", "/Applications/Utilities/Codex.app",
               "/System/Applications/Codex.app", "/System/Applications/Utilities/Codex.app"}));

  // This app is looked up by bundle identifier, since its bundle may carry either of two names.
  // Other apps are matched by file name, as the next check shows.
  EXPECT_EQ(spotlight_query("chatgpt"),
            "kMDItemContentTypeTree == 'com.apple.application-bundle' && "
            "kMDItemCFBundleIdentifier == 'com.openai.codex'");
  // Here the quote is escaped with a backslash, unlike the doubled quote of the PowerShell script,
  // so the two escapes cannot be shared. The file name gets its ".app" ending first.
  EXPECT_EQ(spotlight_query("O'Neil"),
            "kMDItemContentTypeTree == 'com.apple.application-bundle' && "
            "kMDItemFSName == 'O\\'Neil.app'");
}

TEST(DesktopDetection, StartAppIdsAreToldFromPaths) {
  // The two "odd!name" rows hold a "!" and are still paths, because a separator of either kind
  // overrules it. "Claude" has no separator but also no "!", so it is not an id.
  const std::pair<std::string, bool> cases[] = {
      {"Claude_pzs8sxrjxfjjc!Claude", true},
      {"  OpenAI.Codex_2p2nqsd0c76g0!App \n", true},
      {"C:\\Apps\\Odd!Name\\Claude.exe", false},
      {"/opt/odd!name/claude", false},
      {"Claude", false},
      {"", false},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(is_start_app_id(text), id) << text;
}

TEST(DesktopDetection, FirstOutputLine) {
  // The second row has three kinds of white space and no text, which counts as no line rather than
  // an empty one. In the last row the stray byte becomes the three bytes of U+FFFD instead of
  // spoiling the line.
  const std::pair<std::string, std::optional<std::string>> lines[] = {
      {"", std::nullopt},
      {" \r\n\t\n", std::nullopt},
      {"\n  Claude_x!App \r\nsecond\n", "Claude_x!App"},
      {"last without end", "last without end"},
      {"bad\xff\n", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [out, line] : lines) EXPECT_EQ(first_nonblank_line(out), line) << out;

  // A real child: its output counts only after exit code 0 and within the time limit.
  qb::testing::TempDir tmp{"helper"};
  // The script writes to standard error first and then prints a blank line, so a result of
  // "id!app" shows that standard error is left out, blank lines are skipped and the padding and
  // "\r" are removed.
  const std::string ok =
      tmp.script("ok", "echo err >&2; printf '\\n  id!app  \\r\\nmore\\n'").string();
  // The line printed before the failure is a valid id, so only the exit code can be the reason for
  // getting nothing.
  const std::string fails = tmp.script("fails", "echo id!app; exit 1").string();
  // The id is printed before the wait, so the timeout must discard output that has already
  // arrived. With exec the shell becomes the sleeping process instead of leaving it as a second
  // one.
  const std::string hangs = tmp.script("hangs", "echo id!app; exec sleep 30").string();
  rt::Runtime runtime;
  EXPECT_EQ(runtime.block_on(first_output_line(ok, {})), "id!app");
  EXPECT_EQ(runtime.block_on(first_output_line(fails, {})), std::nullopt);
  EXPECT_EQ(runtime.block_on(first_output_line((tmp / "missing").string(), {})), std::nullopt);
  // The short limit replaces the default of eight seconds to keep the test quick, while staying
  // far below the 30 seconds of sleep.
  EXPECT_EQ(runtime.block_on(first_output_line(hangs, {}, 300ms)), std::nullopt);
  runtime.stop();
}

TEST(DesktopDetection, StartAppListingBecomesOrderedOptions) {
  // Byte-order marks count as blank even when doubled and mixed with white space. Such output is
  // an empty listing, not a parse error.
  for (const std::string empty : {"", "  \n", "\xEF\xBB\xBF", " \xEF\xBB\xBF\xEF\xBB\xBF \r\n"}) {
    auto apps = parse_start_apps(empty, "codex-desktop");
    ASSERT_TRUE(apps) << empty;
    EXPECT_TRUE(apps->empty());
  }
  // The rows are a single object where an array is required, text that is no JSON, an entry
  // without its id, and a second value after a complete array.
  for (const std::string bad : {R"({"Name":"A","AppID":"a!b"})", "not json", R"([{"Name":"A"}])",
                                R"([{"Name":"A","AppID":"x"}] [])"}) {
    auto apps = parse_start_apps(bad, "codex-desktop");
    ASSERT_FALSE(apps) << bad;
    EXPECT_EQ(apps.error().message(), "parse Windows Start apps");
    EXPECT_GT(apps.error().chain().size(), 1u) << "the JSON error is kept as the cause";
  }

  // The listing starts with a byte-order mark and mixes padded texts, an unknown key, a repeated
  // id, a blank name and an empty id. Ten entries go in and seven options come out: "Copy of
  // Zoom", the blank name and "No id" are dropped.
  const std::string listing =
      "\xEF\xBB\xBF"
      R"([{"Name":"Zoom","AppID":"zoom!app"},)"
      R"({"Name":" Codex ","AppID":" OpenAI.Codex_2p2nqsd0c76g0!App ","Extra":1},)"
      R"({"Name":"Alpha","AppID":"alpha!app"},)"
      R"({"Name":"ChatGPT","AppID":"OpenAI.ChatGPT!App"},)"
      R"({"Name":"Copy of Zoom","AppID":"zoom!app"},)"
      R"({"Name":"  ","AppID":"blank!name"},)"
      R"({"Name":"No id","AppID":""},)"
      R"({"Name":"alpha","AppID":"second!alpha"},)"
      R"({"Name":"Éclair","AppID":"e!app"},)"
      R"({"Name":"Note","AppID":"vendor.OPENAI!note"}])";
  auto codex = parse_start_apps(listing, "codex-desktop");
  ASSERT_TRUE(codex) << codex.error().chained();
  // The recommended group comes first and each group is sorted on its own, so "Note" stands before
  // "Alpha".
  const std::vector<WindowsStartApp> expected = {
      {"ChatGPT", "OpenAI.ChatGPT!App", true},
      {"Codex", "OpenAI.Codex_2p2nqsd0c76g0!App", true},
      {"Note", "vendor.OPENAI!note", true},  // matched by its id, any case
      {"Alpha", "alpha!app", false},
      {"alpha", "second!alpha", false},  // same lower-cased name: listing order kept
      {"Zoom", "zoom!app", false},       // the later entry with the same id is dropped
      {"Éclair", "e!app", false},        // "é" sorts after ASCII letters by its bytes
  };
  EXPECT_EQ(*codex, expected);

  // An agent without keywords recommends nothing; everything is by name.
  auto other = parse_start_apps(listing, "claude");
  ASSERT_TRUE(other);
  // With no recommended group, ChatGPT and Codex fall back to their places between "alpha" and
  // "Note".
  Strings names;
  for (const auto& app : *other) {
    EXPECT_FALSE(app.recommended);
    names.push_back(app.name);
  }
  EXPECT_EQ(names, (Strings{"Alpha", "alpha", "ChatGPT", "Codex", "Note", "Zoom", "Éclair"}));
}

using DesktopDetectionScan = testing::DesktopAppsTest;

// The entry expected for a Claude found at a known place. Source and label are spelled out instead
// of taken from the constants, so a change to these stored texts fails the tests.
DesktopAppEntry known(const sfs::path& path) {
  return {"Claude", path.string(), "windows_known_location", "Windows known location"};
}

TEST_F(DesktopDetectionScan, FullScanRecordsEveryDesktopAgentOfThePlatform) {
  // Claude is present both here and in a version folder. The result must name this path, because
  // it comes earlier in the candidate order.
  const sfs::path first = local() / "Programs" / "Claude" / "Claude.exe";
  write_file(first, "");
  write_file(local() / "AnthropicClaude" / "app-1.0.0" / "Claude.exe", "");
  // A folder at the first Codex place is no app; no Start app is found either.
  sfs::create_directories(local() / "Programs" / "Codex" / "Codex.exe");

  auto scanned = runtime_.block_on(detect_desktop_apps(Platform::Windows));
  ASSERT_TRUE(scanned) << scanned.error().chained();
  EXPECT_EQ(scanned->platform, "windows");
  EXPECT_GT(scanned->scanned_at_unix_ms, 0u);
  const std::map<std::string, DesktopAppDetection> apps = {
      {"claude-desktop", {true, "Start-Process Claude", known(first)}},
      {"codex-desktop", {false, "Start-Process Codex", std::nullopt}},
  };
  // The whole map is compared: an agent that is not found still gets a record with its launch
  // command, and no further agent may appear.
  EXPECT_EQ(scanned->apps, apps);
  // The file holds the very record that was returned, including its time.
  EXPECT_EQ(read_detection_file(Platform::Windows), scanned);

  // On Linux there is no desktop agent app: an empty scan, named after the platform.
  auto linux_scan = runtime_.block_on(detect_desktop_apps(Platform::Linux));
  ASSERT_TRUE(linux_scan);
  EXPECT_TRUE(linux_scan->apps.empty());
  // The file name does not depend on the platform, so this scan has replaced the Windows result in
  // the same place.
  EXPECT_EQ(read_detection_file(Platform::Linux), linux_scan);
  EXPECT_EQ(runtime_.block_on(detect_app("Claude", Platform::Linux)), std::nullopt);

  // A scan whose write fails gives the write's error.
  sfs::remove(desktop_file());
  // The earlier file had to be removed first, since a folder cannot be made where a file stands.
  sfs::create_directories(desktop_file() / "x");
  auto failed = runtime_.block_on(detect_desktop_apps(Platform::Windows));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write " + desktop_file().string());
}

TEST_F(DesktopDetectionScan, QuickCheckRecordsAKnownPlaceOnly) {
  // Nothing installed (a folder named Claude.exe does not count): none, and no file.
  sfs::create_directories(local() / "Programs" / "Claude" / "Claude.exe");
  auto none = detect_known_location("claude-desktop", Platform::Windows);
  // Finding nothing is a success holding no value; the error side is kept for a failed write.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(sfs::exists(desktop_file()));

  // Installed: recorded beside the other agents' results, with a new time.
  DesktopAppDetectionFile stored;
  stored.platform = "windows";
  stored.scanned_at_unix_ms = 1;
  // The Codex entry comes from the Start app listing, which the quick check does not consult, so
  // it can survive only by being carried over from the file. The "old" command of Claude shows
  // that its record is replaced whole, and the time of 1 lies below any current clock value.
  stored.apps["codex-desktop"] = {
      true, "Start-Process Codex",
      DesktopAppEntry{"Codex", "OpenAI.Codex!App", "windows_start_apps", "Windows Start Apps"}};
  stored.apps["claude-desktop"] = {false, "old", std::nullopt};
  ASSERT_TRUE(write_detection_file(stored));
  // This is the second place in the order. The first is still taken by the folder made above, so
  // the check must pass over it and go on.
  const sfs::path exe = local() / "Anthropic" / "Claude" / "Claude.exe";
  write_file(exe, "");
  auto found = detect_known_location("claude-desktop", Platform::Windows);
  ASSERT_TRUE(found);
  const DesktopAppDetection expected{true, "Start-Process Claude", known(exe)};
  EXPECT_EQ(*found, expected);
  auto after = read_detection_file(Platform::Windows);
  ASSERT_TRUE(after);
  EXPECT_GT(after->scanned_at_unix_ms, 1u);
  EXPECT_EQ(after->apps.at("codex-desktop"), stored.apps.at("codex-desktop"));
  // The value returned and the value stored must be the same.
  EXPECT_EQ(after->apps.at("claude-desktop"), expected);

  // Only exact ids of desktop agents of the platform are checked.
  for (const char* id : {"claude", "claude-app", "nope"}) {
    // Claude is installed by now, so a result of none can come only from the id. "claude" and
    // "claude-app" are close to the real id and must not match it.
    auto other = detect_known_location(id, Platform::Windows);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, std::nullopt) << id;
  }
  // The id is right and the app is in place; the platform alone rules it out.
  auto on_linux = detect_known_location("claude-desktop", Platform::Linux);
  ASSERT_TRUE(on_linux);
  EXPECT_EQ(*on_linux, std::nullopt);

  // A failed write is returned.
  sfs::remove(desktop_file());
  sfs::create_directories(desktop_file() / "x");
  // The app is found, yet the caller gets the error and not the detection, because the result
  // could not be recorded.
  auto failed = detect_known_location("claude-desktop", Platform::Windows);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write " + desktop_file().string());
}

}  // namespace
}  // namespace qb::desktop::apps
