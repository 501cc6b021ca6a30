/*
 * Checks read_json_file against files in a temporary directory, with two small record types and
 * with plain Json as the target. The Describe specialisations tie member names to fields, and the
 * tests then cover the value given for a missing file and the context that each kind of failure
 * carries.
 */
#include "core/fs/read_json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::fs {
namespace {

// A record whose members all default to empty, and one of optional members only.
struct Library {
  std::string name;
  std::vector<std::string> entries;
  std::map<std::string, std::string> labels;
  // Lets a result be checked against a default-made record in one step.
  bool operator==(const Library&) const = default;
};
struct State {
  std::optional<std::string> backup;
  std::optional<std::string> owner;
  bool operator==(const State&) const = default;
};

}  // namespace
}  // namespace qb::fs

// A specialisation has to stand in a namespace that encloses qb::json, so the qb::fs namespaces
// are closed before it and opened again after.
template <>
struct qb::json::Describe<qb::fs::Library> {
  using T = qb::fs::Library;
  static constexpr std::string_view name = "Library";
  static constexpr auto fields =
      std::tuple{default_field("name", &T::name), default_field("entries", &T::entries),
                 default_field("labels", &T::labels)};
};
template <>
struct qb::json::Describe<qb::fs::State> {
  using T = qb::fs::State;
  static constexpr std::string_view name = "State";
  static constexpr auto fields =
      std::tuple{optional_field("backup", &T::backup), optional_field("owner", &T::owner)};
};

namespace qb::fs {
namespace {

namespace sfs = std::filesystem;
using qb::testing::write_file;

TEST(ReadJsonFile, AMissingFileIsTheDefaultValue) {
  qb::testing::TempDir tmp;
  EXPECT_EQ(read_json_file<Library>(tmp / "_meta.json"), Library{});
  // The parent folders are missing too, which gives the same error code as a missing file.
  EXPECT_EQ(read_json_file<State>(tmp / "no" / "folder" / "state.json"), State{});
  EXPECT_EQ(read_json_file<json::Json>(tmp / "config.json"), json::Json(nullptr));

  // The member "other" is not described and is passed over, and the absent "backup" stays empty.
  write_file(tmp / "state.json", R"( {"owner":"me","other":1} )");
  EXPECT_EQ(read_json_file<State>(tmp / "state.json"), (State{std::nullopt, "me"}));
  write_file(tmp / "config.json", R"({"b":1,"a":[true]})");
  auto config = read_json_file<json::Json>(tmp / "config.json");
  ASSERT_TRUE(config);
  // Member order is kept: "b" still comes before "a".
  EXPECT_EQ(json::to_compact(*config), R"({"b":1,"a":[true]})");
}

TEST(ReadJsonFile, FailuresTellReadingFromParsing) {
  qb::testing::TempDir tmp;
  const sfs::path file = tmp / "state.json";
  struct Case {
    const char* name;
    std::string content;  // none written for a folder
    std::string context;
  };
  const std::string read = "read JSON file " + file.string();
  const std::string parse = "parse JSON file " + file.string();
  const Case cases[] = {
      {"empty", "", parse},
      {"white space only", " \n", parse},
      {"second value", "{} {}", parse},
      {"wrong type", R"({"owner":1})", parse},
      {"duplicate member", R"({"owner":"a","owner":"b"})", parse},
      {"not UTF-8", "{\"owner\":\"\xff\"}", read},
  };
  // Each case overwrites the same file, so one pair of context strings serves the whole table.
  for (const Case& c : cases) {
    write_file(file, c.content);
    auto got = read_json_file<State>(file);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.context) << c.name;
    // The chain holds the context and at least one cause below it, hence more than one entry.
    EXPECT_GT(got.error().chain().size(), 1u) << c.name << ": the cause is kept";
  }
  // A folder takes the place of the file, so opening the path works and reading it fails.
  sfs::remove(file);
  sfs::create_directories(file);
  auto folder = read_json_file<json::Json>(file);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), read);
  EXPECT_EQ(folder.error().code(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace qb::fs
