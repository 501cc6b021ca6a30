/*
 * Checks paths as record members, objects whose keys may not repeat, and writing that can fail.
 * Two small records are described to the record layer, then text is read into them and values are
 * sent through the try_ writers. The descriptions stand between two openings of the test namespace
 * because a template specialization must be declared before its first use and cannot be declared
 * inside an unrelated namespace.
 */
#include "core/json/record_extras.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/parse.h"

namespace qb::json::testing {
namespace {

// A nested record without == or empty(): written in full even as a NotEmpty field.
struct Place {
  std::filesystem::path root;
};

struct Paths {
  Place place;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::filesystem::path> extra;
  std::map<std::string, std::filesystem::path> by_name;
};

}  // namespace
}  // namespace qb::json::testing

template <>
struct qb::json::Describe<qb::json::testing::Place> {
  using R = qb::json::testing::Place;
  static constexpr std::string_view name = "Place";
  static constexpr auto fields = std::tuple{field("root", &R::root)};
};

template <>
struct qb::json::Describe<qb::json::testing::Paths> {
  using R = qb::json::testing::Paths;
  static constexpr std::string_view name = "Paths";
  // Fields are written in this order, which the expected line in the first test relies on. An
  // absent cwd is written as null, while an empty list or map is left out.
  static constexpr auto fields = std::tuple{
      default_field("place", &R::place, WriteWhen::NotEmpty),
      optional_field("cwd", &R::cwd, Absent::Null),
      default_field("extra", &R::extra, WriteWhen::NotEmpty),
      default_field("by_name", &R::by_name, WriteWhen::NotEmpty),
  };
};

namespace qb::json::testing {
namespace {

TEST(JsonRecordExtras, PathsAreReadAndWrittenAsText) {
  // In this raw string the backslashes belong to the JSON, so cwd is read with plain quotes around
  // q and they are escaped again on writing. The place is expected in the output although its root
  // is empty.
  const std::string line =
      R"({"place":{"root":""},"cwd":"/w/ä \"q\"","extra":["a/b","/c"],"by_name":{"x":"/x"}})";
  auto read = read_record<Paths>(line);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->cwd, std::filesystem::path("/w/ä \"q\""));
  EXPECT_EQ(read->extra, (std::vector<std::filesystem::path>{"a/b", "/c"}));
  auto written = try_write_record_compact(*read);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, line);

  auto wrong = read_record<Paths>(R"({"cwd":7})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid type: integer `7`, expected path string");
}

TEST(JsonRecordExtras, PathThatIsNotUtf8FailsTheWholeValue) {
  // The byte 0xff occurs in no valid UTF-8 text. The 0xc3 used below opens a two-byte sequence
  // whose second byte never comes.
  const std::filesystem::path bad(std::string("/w/\xff"));
  Paths in_optional;
  in_optional.cwd = bad;
  Paths in_list;
  in_list.extra = {"/ok", std::filesystem::path(std::string("/w/\xc3"))};
  Paths in_map;
  in_map.by_name["k"] = bad;
  Paths in_nested;
  in_nested.place.root = bad;
  for (const Paths& value : {in_optional, in_list, in_map, in_nested}) {
    // The first element can be written and the second cannot, so a writer that returned the part
    // already done would be caught here.
    auto written = try_write_record_compact(std::vector<Paths>{Paths{}, value});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(try_to_json(value).has_value());
    EXPECT_THROW(to_json(value), UnwritableValue);
  }
}

TEST(JsonRecordExtras, UniqueKeysAreRequiredAtEveryDepth) {
  // Equal keys in nested or sibling objects do not clash; only a repeat within one object does.
  // The reported position is the closing brace of the object that holds the repeat: column 24 in
  // the nested case, though the second "k" starts at column 19.
  const struct {
    std::string_view text;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", ""},
      {R"([1,"x",null])", ""},
      {R"({"a":1,"a":1})", "duplicate field `a` at line 1 column 13"},
      {R"({"a":{"k":1,"j":2,"k":3}})", "a: duplicate field `k` at line 1 column 24"},
      {R"([{"op":"add"},{"op":"add","op":"remove"}])",
       "[1]: duplicate field `op` at line 1 column 40"},
  };
  for (const auto& c : cases) {
    auto read = read_record_traced<UniqueKeysJson>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message();
      EXPECT_EQ(read->value, parse(c.text).value());
    } else {
      ASSERT_FALSE(read) << c.text;
      // The text is well-formed JSON, so the refusal has to come from the record stage and not
      // from parsing.
      EXPECT_EQ(read.error().stage, ReadStage::Record);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qb::json::testing
