/*
 * Checks on real temporary folders which names the lazy listing keeps, and that an empty folder
 * gives a range whose begin equals its end.
 */
#include "core/migration/json_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::migration {
namespace {

TEST(JsonFilesTest, KeepsEntriesWhoseExtensionIsExactlyJson) {
  testing::TempDir dir("json-files");
  // "..json" matches because its last dot is not the first character, while ".json" counts as a
  // name without an extension.
  for (const char* name : {"a.json", "..json", "x.y.json", "b.JSON", "c.json.bak", ".json", "json",
                           "d.jsonl", "e.json ", "\xff.json", "f.\xff"}) {
    testing::write_file(dir / name, "{}");
  }
  std::filesystem::create_directory(dir / "folder.json");  // not looked at as a folder

  std::vector<std::string> kept;
  for (const std::filesystem::path& path :
       json_files(std::filesystem::directory_iterator(dir.path()))) {
    EXPECT_EQ(path.parent_path(), dir.path());
    kept.push_back(path.filename().native());
  }
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept,
            (std::vector<std::string>{"..json", "a.json", "folder.json", "x.y.json", "\xff.json"}));
}

TEST(JsonFilesTest, AnEmptyListingYieldsNothing) {
  testing::TempDir dir("json-files");
  auto files = json_files(std::filesystem::directory_iterator(dir.path()));
  EXPECT_EQ(files.begin(), files.end());
}

}  // namespace
}  // namespace qb::migration
