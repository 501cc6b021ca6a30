/*
 * Checks the detection file from both sides: the exact bytes a write leaves, which texts a read
 * accepts, and which step a failed write names. Each case works in a temporary data directory,
 * either the fixture's root or a folder chosen through QUILLBAY_DATA_DIR. Texts for the reading
 * cases are put on disk directly, so the reader is tested on input the writer would not produce.
 */
#include "desktop/apps/detection_file.h"

#include <gtest/gtest.h>

#include "core/config/settings_test_support.h"
#include "core/testing/files.h"

namespace qb::desktop::apps {
namespace {

namespace sfs = std::filesystem;
using qb::testing::read_file;
using qb::testing::write_file;

// Cases that do not set QUILLBAY_DATA_DIR rely on root() being the data directory.
class DesktopDetectionFile : public config::testing::TempDataDirTest {};

// One app with an entry and one without, so both shapes of the optional field are covered. The
// platform is fixed to "windows" rather than the build's, which is why readers of this sample must
// ask for Platform::Windows.
DesktopAppDetectionFile sample() {
  DesktopAppDetectionFile file;
  file.platform = "windows";
  file.scanned_at_unix_ms = 1700000000123;
  file.apps["codex-desktop"] = {false, "Start-Process Codex", std::nullopt};
  file.apps["claude-desktop"] = {
      true, "Start-Process Claude",
      DesktopAppEntry{"Claude", "C:\\Users\\a\\AppData\\Local\\Programs\\Claude\\Claude.exe",
                      "windows_known_location", "Windows known location"}};
  return file;
}

TEST_F(DesktopDetectionFile, WritesPrettyBytesAndReadsThemBack) {
  // The data directory does not exist yet: the write makes it.
  const sfs::path data = root() / "not" / "yet";
  env_.set("QUILLBAY_DATA_DIR", data.string());
  ASSERT_TRUE(write_detection_file(sample()).has_value());

  // Apps in key order, keys in record order, no "entry" for an app without one, no final line
  // feed.
  EXPECT_EQ(read_file(data / "desktop-apps.detected.json"),
            R"({
  "schemaVersion": 2,
  "platform": "windows",
  "scannedAtUnixMs": 1700000000123,
  "apps": {
    "claude-desktop": {
      "installed": true,
      "launchCommand": "Start-Process Claude",
      "entry": {
        "appName": "Claude",
        "path": "C:\\Users\\a\\AppData\\Local\\Programs\\Claude\\Claude.exe",
        "source": "windows_known_location",
        "sourceLabel": "Windows known location"
      }
    },
    "codex-desktop": {
      "installed": false,
      "launchCommand": "Start-Process Codex"
    }
  }
})");
  // Equality covers the time and both apps, so a field lost on either side of the round trip shows
  // up here.
  EXPECT_EQ(read_detection_file(Platform::Windows), sample());
  // The window gets the same record compact.
  EXPECT_EQ(
      detection_file_to_json(sample()),
      R"({"schemaVersion":2,"platform":"windows","scannedAtUnixMs":1700000000123,"apps":{)"
      R"("claude-desktop":{"installed":true,"launchCommand":"Start-Process Claude","entry":{)"
      R"("appName":"Claude","path":"C:\\Users\\a\\AppData\\Local\\Programs\\Claude\\Claude.exe",)"
      R"("source":"windows_known_location","sourceLabel":"Windows known location"}},)"
      R"("codex-desktop":{"installed":false,"launchCommand":"Start-Process Codex"}}})");

  // An empty map is written as {}; the build's platform name is the default.
  DesktopAppDetectionFile empty;
  // This replaces the file written above in the same folder, so the text searched next comes from
  // the empty record alone.
  ASSERT_TRUE(write_detection_file(empty).has_value());
  EXPECT_NE(read_file(data / "desktop-apps.detected.json").find("\"apps\": {}"), std::string::npos);
  EXPECT_EQ(read_detection_file(), empty);
}

TEST_F(DesktopDetectionFile, ReadsOnlyAWholeFileOfItsSchemaAndPlatform) {
  const std::string entry =
      R"({"appName":"Claude","path":"C:\\C.exe","source":"windows_known_location","sourceLabel":"L"})";
  // Builds a document with a fixed time of 5. The version and the apps are pasted in as raw JSON,
  // while the platform gets its quotes here.
  auto doc = [](const std::string& version, const std::string& platform, const std::string& apps) {
    return R"({"schemaVersion":)" + version + R"(,"platform":")" + platform +
           R"(","scannedAtUnixMs":5,"apps":)" + apps + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // Each row changes one thing about a document that would otherwise read. The array row gives
  // records as positional values, and its "b" stops after two of them because "entry" may be left
  // off the end. The negative time row swaps ":5" for ":-5", which the unsigned field refuses. The
  // truncated row keeps 30 characters, ending just after the colon of "platform".
  const Case cases[] = {
      {"plain", doc("2", "windows", "{}"), true},
      {"older schema", doc("1", "windows", "{}"), false},
      {"other platform", doc("2", "macos", "{}"), false},
      {"entry null",
       doc("2", "windows", R"({"a":{"installed":false,"launchCommand":"x","entry":null}})"), true},
      {"entry given",
       doc("2", "windows", R"({"a":{"installed":true,"launchCommand":"x","entry":)" + entry + "}}"),
       true},
      {"no installed", doc("2", "windows", R"({"a":{"launchCommand":"x"}})"), false},
      {"no launchCommand", doc("2", "windows", R"({"a":{"installed":false}})"), false},
      {"entry missing a key",
       doc("2", "windows",
           R"({"a":{"installed":true,"launchCommand":"x","entry":{"appName":"C"}}})"),
       false},
      {"unknown keys at every level",
       R"({"x":1,"schemaVersion":2,"platform":"windows","scannedAtUnixMs":5,"apps":{"a":{"y":[],)"
       R"("installed":true,"launchCommand":"x","entry":{"z":null,"appName":"C","path":"p",)"
       R"("source":"s","sourceLabel":"l"}}}})",
       true},
      {"array forms", R"([2,"windows",5,{"a":[true,"x",["C","p","s","l"]],"b":[false,"y"]}])",
       true},
      {"duplicate key",
       R"({"schemaVersion":2,"schemaVersion":2,"platform":"windows","scannedAtUnixMs":5,"apps":{}})",
       false},
      {"negative time",
       doc("2", "windows", "{}").replace(doc("2", "windows", "{}").find(":5"), 2, ":-5"), false},
      {"truncated", doc("2", "windows", "{}").substr(0, 30), false},
      {"not UTF-8", doc("2", "windows", "{\"\xff\":{\"installed\":false,\"launchCommand\":\"x\"}}"),
       false},
  };
  // All rows go through the same path, each write replacing the text before it, so the row's name
  // in the message is what identifies a failure.
  for (const Case& c : cases) {
    write_file(root() / "desktop-apps.detected.json", c.text);
    EXPECT_EQ(read_detection_file(Platform::Windows).has_value(), c.reads) << c.name;
  }
  EXPECT_FALSE(read_detection_file(Platform::Linux).has_value()) << "a windows file elsewhere";

  // A repeated key inside a record makes the whole file unreadable, as the "duplicate key" row
  // shows, but "apps" is a map and follows another rule. Its second "a" replaces the first one
  // whole, giving installed true, command "y" and no entry.
  write_file(root() / "desktop-apps.detected.json",
             doc("2", "windows",
                 R"({"a":{"installed":false,"launchCommand":"x","entry":null},)"
                 R"("a":{"installed":true,"launchCommand":"y"}})"));
  auto read = read_detection_file(Platform::Windows);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->apps.at("a"), (DesktopAppDetection{true, "y", std::nullopt}))
      << "a repeated agent id keeps its last value";

  sfs::remove(root() / "desktop-apps.detected.json");
  // A missing file gives the same empty result as a damaged one.
  EXPECT_FALSE(read_detection_file(Platform::Windows).has_value());
}

TEST_F(DesktopDetectionFile, WriteFailuresNameTheirStep) {
  // The data directory is a file: its folder cannot be made.
  write_file(root() / "blocked", "");
  // The data directory lies one level below the plain file, so making the folder is the first step
  // that can fail.
  env_.set("QUILLBAY_DATA_DIR", (root() / "blocked" / "data").string());
  auto made = write_detection_file(sample());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "create detected desktop apps dir " + (root() / "blocked" / "data").string());
  // The message holds the outermost context only. The chained text must be longer, which shows
  // that the cause was kept.
  EXPECT_GT(made.error().chained().size(), made.error().message().size());

  // The file's place is taken by a folder: the write itself fails.
  env_.set("QUILLBAY_DATA_DIR", root().string());
  // The data directory itself exists here, so the folder step passes and the error must come from
  // the later one. The child keeps the blocking folder from being empty.
  sfs::create_directories(root() / "desktop-apps.detected.json" / "inside");
  auto written = write_detection_file(sample());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write " + (root() / "desktop-apps.detected.json").string());
}

}  // namespace
}  // namespace qb::desktop::apps
