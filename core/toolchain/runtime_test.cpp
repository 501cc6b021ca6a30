/*
 * Exercises the runtime paths, manifests and lookups, mostly on a data directory that belongs to
 * the test. Manifests come either from write_runtime_manifest or from raw JSON, which allows
 * damaged and unusual content that the writer does not produce. The lookup test builds up the
 * folders step by step and asks again after each change, which works because lookups read the disk
 * anew. Failures are checked by the context text that names the failed step.
 */
#include "core/toolchain/runtime.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/config/settings_test_support.h"
#include "core/testing/files.h"

namespace qb::toolchain {
namespace {

namespace stdfs = std::filesystem;
using qb::testing::read_file;
using qb::testing::write_file;

// Fixture for the tests that touch files; the version names are plain text and are tested without
// it.
class ToolchainRuntimeTest : public config::testing::TempDataDirTest {
 protected:
  // A manifest naming `dir` at `path`.
  static void record(const stdfs::path& path, const stdfs::path& dir) {
    // The folder is pasted into the JSON unescaped, so it must not contain a quotation mark or a
    // backslash.
    write_file(path, R"({"version": "v1", "install_dir": ")" + dir.string() +
                         R"(", "installed_at_unix_ms": 1})");
  }
};

TEST_F(ToolchainRuntimeTest, LayoutLivesUnderTheDataDirectory) {
  EXPECT_EQ(runtime_dir(), root() / "runtime");
  EXPECT_EQ(node_manifest_path(), root() / "runtime" / "node" / "current.json");
  EXPECT_EQ(git_manifest_path(), root() / "runtime" / "git" / "current.json");
  EXPECT_EQ(node_version_dir("v22.12.0"), root() / "runtime/node/versions/v22.12.0");
  EXPECT_EQ(git_version_dir("v2.47.1.windows.1"),
            root() / "runtime/git/versions/v2.47.1.windows.1");
  EXPECT_EQ(node_exe_in("/x"), stdfs::path("/x/bin/node"));
  EXPECT_EQ(git_exe_in("/x"), stdfs::path("/x/bin/git"));
}

TEST(ToolchainVersionDirTest, OnlyUnsafeCharactersChange) {
  // In "../.." only the slash changes, because ".._.." is an ordinary folder name. Three dots stay
  // too: only one or two have a meaning of their own in a path.
  const struct {
    std::string_view version;
    std::string_view dir;
  } cases[] = {
      {"v22.12.0", "v22.12.0"},
      {"v2.47.1.windows.1", "v2.47.1.windows.1"},
      {"Under_score-dash", "Under_score-dash"},
      {"v1 2/3", "v1_2_3"},
      {"../..", ".._.."},
      {"v\xC3\xA9\xE2\x82\xAC", "v__"},  // é and € are one character each
      // Never the versions folder itself or the folder above it.
      {"", "_"},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(version_dir_name(c.version), c.dir) << c.version;
}

TEST_F(ToolchainRuntimeTest, ManifestIsWrittenAsPrettyJsonAndReadsBack) {
  const stdfs::path path = root() / "runtime" / "node" / "current.json";
  // The stamp cannot be known exactly, so it is bounded by times taken just before and after the
  // write.
  const auto before = unix_ms(std::chrono::system_clock::now());
  // A backslash is an ordinary character in a Linux path but must be doubled in JSON, as the text
  // compared below shows.
  ASSERT_TRUE(write_runtime_manifest(path, "v22.12.0", "/d/with\\slash"));
  const auto after = unix_ms(std::chrono::system_clock::now());

  auto read = read_runtime_manifest(path);
  ASSERT_TRUE(read) << read.error().chained();
  EXPECT_EQ(read->version, "v22.12.0");
  EXPECT_EQ(read->install_dir, stdfs::path("/d/with\\slash"));
  EXPECT_GE(read->installed_at_unix_ms, before);
  EXPECT_LE(read->installed_at_unix_ms, after);
  // Compares the whole text, since a changed indent, key order or final line feed would still read
  // back correctly and go unnoticed above.
  EXPECT_EQ(read_file(path),
            "{\n  \"version\": \"v22.12.0\",\n  \"install_dir\": \"/d/with\\\\slash\","
            "\n  \"installed_at_unix_ms\": " +
                std::to_string(read->installed_at_unix_ms) + "\n}");

  // Five milliseconds before the epoch must give 0 and not wrap around.
  EXPECT_EQ(unix_ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5))), 0u);
  // The byte FF never occurs in UTF-8, so this folder has no JSON form.
  auto bad = runtime_manifest_text({"v1", stdfs::path("/x/\xFF"), 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chained(),
            "serializing runtime manifest: path contains invalid UTF-8 characters");
}

TEST_F(ToolchainRuntimeTest, ManifestReadingRules) {
  const stdfs::path path = root() / "m.json";
  // In order: empty text, text that is not JSON, no keys, a missing key, a key given twice, a
  // negative time, a number as the version, an array that is too short, and text after the closing
  // brace.
  const char* refused[] = {
      "",
      "not json",
      "{}",
      R"({"version": "v", "install_dir": "/x"})",
      R"({"version": "v", "install_dir": "/x", "installed_at_unix_ms": 1, "installed_at_unix_ms": 2})",
      R"({"version": "v", "install_dir": "/x", "installed_at_unix_ms": -1})",
      R"({"version": 1, "install_dir": "/x", "installed_at_unix_ms": 1})",
      R"(["v", "/x"])",
      R"({"version": "v", "install_dir": "/x", "installed_at_unix_ms": 1} x)",
  };
  for (const char* text : refused) {
    write_file(path, text);
    auto read = read_runtime_manifest(path);
    ASSERT_FALSE(read) << text;
    // message() gives just the outer context, so the reader's own wording is not fixed here.
    EXPECT_EQ(read.error().message(), "parsing " + path.string()) << text;
  }
  // An unknown key is skipped, even with an array as its value.
  write_file(path,
             R"({"extra": [1], "version": "v", "install_dir": "/x", "installed_at_unix_ms": 7})");
  EXPECT_EQ(read_runtime_manifest(path), (RuntimeManifest{"v", "/x", 7}));
  write_file(path, R"(["v", "/x", 7])");
  EXPECT_EQ(read_runtime_manifest(path), (RuntimeManifest{"v", "/x", 7}));

  // A missing file fails in the reading step, before the parser sees anything, and the chained
  // text ends with the system's error.
  auto missing = read_runtime_manifest(root() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chained(), "reading " + (root() / "none.json").string() +
                                           ": No such file or directory (os error 2)");
}

TEST_F(ToolchainRuntimeTest, InstalledRuntimesNeedTheirExecutable) {
  EXPECT_FALSE(installed_node());  // no manifest
  const stdfs::path node = node_version_dir("v22.1.0");
  record(node_manifest_path(), node);
  EXPECT_FALSE(installed_node());  // the manifest alone is not enough
  EXPECT_FALSE(node_path_dir());
  // An empty file is enough, because the lookup tests that the path exists and not that it can
  // run.
  write_file(node / "bin" / "node", "");
  EXPECT_EQ(installed_node(), node / "bin" / "node");
  EXPECT_EQ(node_path_dir(), node / "bin");
  // Git has its own manifest, so the Node.js installation does not count for it.
  EXPECT_FALSE(installed_git());

  // A manifest that does not read hides an installed executable.
  write_file(node_manifest_path(), R"({"version": "v1", "install_dir": ")" + node.string() + "\"}");
  // The text is valid JSON but lacks installed_at_unix_ms, so the record is refused although
  // bin/node is still there.
  EXPECT_FALSE(installed_node());

  const stdfs::path git = git_version_dir("v2");
  record(git_manifest_path(), git);
  stdfs::create_directories(git / "bin" / "git");  // a folder of that name counts
  EXPECT_EQ(installed_git(), git / "bin" / "git");
  EXPECT_EQ(git_path_dir(), git / "bin");
}

TEST_F(ToolchainRuntimeTest, WriteFailuresNameTheirStep) {
  // An ordinary file in the place of the parent folder makes creating that folder fail whatever
  // the user's permissions are.
  write_file(root() / "blocker", "");
  auto blocked = write_runtime_manifest(root() / "blocker" / "current.json", "v1", "/x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "creating " + (root() / "blocker").string());

  // A failed write keeps the manifest that was there.
  const stdfs::path path = root() / "node" / "current.json";
  ASSERT_TRUE(write_runtime_manifest(path, "v1", "/x"));
  // This fails while the JSON text is made, before write_atomic is reached, so the manifest of v1
  // is still the one read.
  auto invalid = write_runtime_manifest(path, "v2", stdfs::path("/\xFF"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(read_runtime_manifest(path)->version, "v1");
}

}  // namespace
}  // namespace qb::toolchain
