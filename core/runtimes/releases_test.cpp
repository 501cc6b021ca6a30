/*
 * Checks, with inline data and no network access, how version texts, the Node.js release index,
 * its checksum list and a Git for Windows release record are turned into a chosen download. The
 * Node.js cases follow the path of a real lookup: read the index, pick an LTS build for a
 * platform, build its archive URLs, then find the archive's checksum. Most tests are tables of
 * inputs and expected results walked by one loop, so a new case is usually one more row. Failures
 * are compared by their exact text, so rewording an error in the library means changing the table
 * here too.
 */
#include "core/runtimes/releases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/sha256.h"

namespace qb::runtimes {
namespace {

// The key starts at the first number that fits 64 bits, and parts that are absent count as 0, so
// "9" gives 9.0.0. Text before that number is passed over, which is how "git version
// 2.47.1.windows.1" gives 2.47.1. The two long numbers mark the limit: 18446744073709551615 is the
// largest unsigned 64-bit value and is kept, while the longer one is dropped and reading goes on
// at 4.
TEST(RuntimesVersionTest, ParsesVersionTextsOfEveryForm) {
  const struct {
    std::string_view text;
    std::optional<VersionKey> key;
  } cases[] = {
      {"v8.17.0", VersionKey{8, 17, 0}},
      {"git version 2.47.1.windows.1", VersionKey{2, 47, 1}},
      {"9", VersionKey{9, 0, 0}},
      {"  vv1.2 \n", VersionKey{1, 2, 0}},
      {"V1.2.3", VersionKey{1, 2, 3}},  // an upper-case V is just not a digit
      {"99999999999999999999999.4.5.6", VersionKey{4, 5, 6}},  // too large: skipped
      {"18446744073709551615.0.1", VersionKey{18446744073709551615u, 0, 1}},
      {"v", std::nullopt},
      {"", std::nullopt},
      {"none", std::nullopt},
  };
  // Both sides are optionals, so the same comparison also covers the rows that expect no version.
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.key) << c.text;
}

// Only a text or `true` in "lts" marks an LTS release here. v23.4.0, v24.0.0 and v25.0.0 are newer
// than v22.12.0 and offer linux-x64, so counting false, null or an absent member as LTS would
// change the result. The additional "npm" and "security" members must not make reading fail.
TEST(RuntimesNodeIndexTest, ChoosesTheNewestLtsBuildOfThePlatform) {
  auto index = read_node_index(R"([
    {"version": "v18.20.5", "lts": "Hydrogen", "files": ["linux-x64", "win-x64-zip"]},
    {"version": "v23.4.0", "lts": false, "files": ["linux-x64", "win-x64-zip"]},
    {"version": "v22.12.0", "lts": true, "files": ["win-x64-zip"], "npm": "10.9.0"},
    {"version": "v22.12.0", "lts": "Jod", "files": ["linux-x64"], "security": false},
    {"version": "v21.0.0", "lts": 1, "files": ["linux-x64"]},
    {"version": "v24.0.0", "lts": null, "files": ["linux-x64"]},
    {"version": "v25.0.0", "files": ["linux-x64"]}
  ])");
  ASSERT_TRUE(index) << index.error().chained();
  // All seven rows survive reading, because the LTS and platform choice is made later, in
  // select_node_lts.
  ASSERT_EQ(index->size(), 7u);
  // The first v22.12.0 row lists just win-x64-zip, so for linux-x64 the second one competes with
  // v18.20.5 and wins by version.
  const auto linux_build = select_node_lts(*index, "linux-x64");
  ASSERT_TRUE(linux_build);
  EXPECT_EQ(linux_build->lts, "Jod");  // the later of two equal versions
  EXPECT_EQ(select_node_lts(*index, "win-x64-zip")->lts, true);
  // Platform names are matched with their case, and an empty index gives no build.
  EXPECT_FALSE(select_node_lts(*index, "LINUX-X64"));
  EXPECT_FALSE(select_node_lts({}, "linux-x64"));
}

// Two kinds of failure are kept apart. An index that reads well but has no LTS row for the
// platform, the empty array included, names the platform. One of the wrong shape gives the parsing
// error: a missing or repeated "version", "files" that is not an array, an object at the top, or a
// second value after the array.
TEST(RuntimesNodeIndexTest, ReadingAndResolvingFailures) {
  const NodeDistSource source{"https://dist.test/index.json", "https://dist.test/dist"};
  const struct {
    std::string_view index;
    std::string_view message;
  } cases[] = {
      {R"([{"version": "v23.0.0", "lts": false, "files": ["linux-x64"]},
          {"version": "v22.0.0", "lts": "Jod", "files": ["win-x64-zip"]}])",
       "no Node.js LTS archive found for linux-x64"},
      {"[]", "no Node.js LTS archive found for linux-x64"},
      {R"([{"lts": "Jod", "files": []}])", "parsing Node.js index"},
      {R"([{"version": "v1", "version": "v2"}])", "parsing Node.js index"},
      {R"([{"version": "v1", "files": "linux-x64"}])", "parsing Node.js index"},
      {R"({"version": "v1"})", "parsing Node.js index"},
      {R"([] [])", "parsing Node.js index"},
  };
  for (const auto& c : cases) {
    const auto archive = node_lts_archive(c.index, source, NodePlatform::kLinuxX64);
    ASSERT_FALSE(archive) << c.index;
    // Only the outermost message is compared; the chained text with the cause is printed when the
    // comparison fails.
    EXPECT_EQ(archive.error().message(), c.message) << archive.error().chained();
  }
}

// However many slashes end the dist URL, exactly one must stand before the version folder. The
// index name of a build also differs from its file name: "win-x64-zip" becomes
// "node-v20.18.1-win-x64.zip".
TEST(RuntimesNodeIndexTest, ArchiveUrlsIgnoreTrailingSlashesOfTheDistUrl) {
  const std::string index =
      R"([{"version": "v20.18.1", "lts": "Iron", "files": ["linux-x64", "win-x64-zip"]}])";
  for (const std::string dist :
       {"https://dist.test/d", "https://dist.test/d/", "https://dist.test/d///"}) {
    const NodeDistSource source{"https://dist.test/index.json", dist};
    // The expected value stands in parentheses because the preprocessor would otherwise split the
    // macro argument at the commas inside the braces.
    EXPECT_EQ(
        node_lts_archive(index, source, NodePlatform::kLinuxX64),
        (NodeArchive{"v20.18.1", "node-v20.18.1-linux-x64.tar.gz",
                     "https://dist.test/d/v20.18.1/node-v20.18.1-linux-x64.tar.gz",
                     "https://dist.test/d/v20.18.1/SHASUMS256.txt", archive::ArchiveKind::TarGz}))
        << dist;
    EXPECT_EQ(node_lts_archive(index, source, NodePlatform::kWindowsX64)->url,
              "https://dist.test/d/v20.18.1/node-v20.18.1-win-x64.zip");
  }
  EXPECT_EQ(NodeDistSource::defaults().index_url, "https://nodejs.org/dist/index.json");
}

// A line counts when its second piece, split at blanks or tabs, equals the file name exactly; "./"
// before it or ".asc" after it rules it out. The first piece is returned as it stands, as the row
// giving "first" shows, so checking its form is not part of this lookup.
TEST(RuntimesChecksumTest, TheFirstLineNamingTheFileCounts) {
  const std::string name = "node-v22.12.0-linux-x64.tar.gz";
  const std::string digest = util::sha256_hex("archive");
  const struct {
    const char* what;
    std::string list;
    std::optional<std::string> listed;  // none: not found
  } cases[] = {
      {"plain", "aaa  other.tar.gz\n" + digest + "  " + name + "\n", digest},
      {"windows line ends", "aaa  other.tar.gz\r\n" + digest + "  " + name + "\r\n", digest},
      {"no final line feed", digest + " \t " + name, digest},
      {"first of two", "first  " + name + "\n" + digest + "  " + name + "\n", "first"},
      {"extra pieces ignored", digest + "  " + name + "  extra\n", digest},
      {"name must match exactly", digest + "  ./" + name + "\n" + digest + "  " + name + ".asc\n",
       std::nullopt},
      {"single piece", name + "\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = node_checksum(c.list, name);
    if (c.listed) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().chained();
      EXPECT_EQ(*got, *c.listed) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().chained(), "checksum for " + name + " not found") << c.what;
    }
  }
  // The byte 0xFF cannot occur in UTF-8, so the list fails as unreadable even though its line
  // names the wanted file.
  const auto bad = node_checksum("ab\xFF  " + name + "\n", name);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "reading Node.js SHASUMS256.txt");
}

// Of the five assets, the first is not the portable build, the second is 32-bit and the third has
// another file ending. The fourth matches when case is ignored and comes before the equally
// fitting fifth, so its URL is expected.
TEST(RuntimesGitReleaseTest, OnlyStableReleasesAreRead) {
  auto stable = read_git_for_windows_release(
      R"({"tag_name": "v2.47.1.windows.1", "id": 5, "assets": [
          {"name": "Git-2.47.1-64-bit.exe", "browser_download_url": "https://x/1"},
          {"name": "PortableGit-2.47.1-32-bit.7z.exe", "browser_download_url": "https://x/2"},
          {"name": "PortableGit-2.47.1-64-bit.tar.bz2", "browser_download_url": "https://x/3"},
          {"name": "portablegit-2.47.1-64-BIT.7Z.EXE", "browser_download_url": "https://x/4"},
          {"name": "PortableGit-2.47.1-64-bit.7z.exe", "browser_download_url": "https://x/5"}]})");
  ASSERT_TRUE(stable) << stable.error().chained();
  EXPECT_EQ(stable->tag_name, "v2.47.1.windows.1");
  // The record has no "draft" member, so an absent flag must read as false.
  EXPECT_FALSE(stable->draft);
  ASSERT_TRUE(stable->select_64bit_asset());
  EXPECT_EQ(stable->select_64bit_asset()->browser_download_url, "https://x/4");

  // Either flag alone makes a release unstable, and the error then names its tag. The other rows
  // fail while parsing: no tag, an asset without a download URL, and text after the record.
  const struct {
    std::string_view record;
    std::string_view error;
  } failures[] = {
      {R"({"tag_name": "v2.48.0-rc0.windows.1", "prerelease": true})",
       "Git for Windows release v2.48.0-rc0.windows.1 is not stable"},
      {R"({"tag_name": "v2.48.0.windows.1", "draft": true, "prerelease": false})",
       "Git for Windows release v2.48.0.windows.1 is not stable"},
      {R"({"draft": false})", "parsing Git for Windows release"},
      {R"({"tag_name": "v1", "assets": [{"name": "a"}]})", "parsing Git for Windows release"},
      {R"({"tag_name": "v1"} x)", "parsing Git for Windows release"},
  };
  for (const auto& c : failures) {
    const auto release = read_git_for_windows_release(c.record);
    ASSERT_FALSE(release) << c.record;
    EXPECT_EQ(release.error().message(), c.error) << release.error().chained();
  }

  // A missing "assets" list is accepted when reading; it shows up later as no asset to select.
  auto without_assets = read_git_for_windows_release(R"({"tag_name": "v1"})");
  ASSERT_TRUE(without_assets);
  EXPECT_FALSE(without_assets->select_64bit_asset());
}

}  // namespace
}  // namespace qb::runtimes
