/*
 * Checks how records with less common shapes are read and written: one that keeps its unknown
 * keys, unions told apart only by trying their forms, a type with its own read and write
 * functions, and the Usize count. The types come first, then their descriptions, then the tests,
 * since a description must be declared before it is used. The unions nest the other types, so a
 * rule broken in an inner type decides which form the outer one takes.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.h"

// Records that keep their unknown keys, untagged unions, values with a rule of their own and
// machine-word counts.
namespace qb::json::testing {

struct Kept {
  std::string kind;
  // Null and a missing key both give nullopt, and nothing is written for it. A null under an
  // unknown key is different: it is kept in extra and written back.
  std::optional<std::uint64_t> count;
  std::vector<int> list;
  std::map<std::string, Json, std::less<>> extra;
  bool operator==(const Kept&) const = default;
};

// A text read from a string or from an object's "v"; written as an object.
struct Boxed {
  std::string v;
  bool operator==(const Boxed&) const = default;
};

// The order of the alternatives is the order in which they are tried. Json accepts any value, so
// it has to stay last; placed earlier it would hide the forms after it.
struct Loose : std::variant<std::string, std::vector<Kept>, std::monostate, Json> {
  using variant::variant;
};

struct Strict : std::variant<Usize, Boxed> {
  using variant::variant;
};

}  // namespace qb::json::testing

namespace qb::json {

template <>
struct Describe<testing::Kept> {
  using T = testing::Kept;
  static constexpr std::string_view name = "Kept";
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind), optional_field("count", &T::count),
                 default_field("list", &T::list, WriteWhen::NotEmpty)};
  // Keys not named in the fields above are collected in this member instead of being dropped.
  static constexpr auto extra = &T::extra;
};
template <>
struct Describe<testing::Boxed> {
  static bool read(const Json& value, testing::Boxed& out, std::string& error) {
    if (value.is_string()) {
      out.v = value.get<std::string>();
      return true;
    }
    // The conditions run from left to right, so "v" is looked up only once the value is known to
    // be an object that has it.
    if (value.is_object() && value.contains("v") && value["v"].is_string()) {
      out.v = value["v"].get<std::string>();
      return true;
    }
    error = "boxed value needs v";
    return false;
  }
  // The result is an object even if the value was read from a bare string, so that shorter input
  // form does not come back on writing.
  static Json write(const testing::Boxed& value) { return Json{{"v", value.v}}; }
};
template <>
struct Describe<testing::Loose> {
  static constexpr std::string_view name = "Loose";
  static constexpr bool untagged = true;
};
template <>
struct Describe<testing::Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr bool untagged = true;
};

namespace testing {
namespace {

TEST(JsonRecordShapes, ExtraKeepsUnknownKeysAndWritesThemLastInKeyOrder) {
  auto kept =
      from_json<Kept>(Json::parse(R"({"z":null,"kind":"k","b":[1],"count":null,"a":{"x":1}})"));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->count, std::nullopt);
  EXPECT_EQ(to_compact(to_json(*kept)), R"({"kind":"k","a":{"x":1},"b":[1],"z":null})");
  // An entry named like a written member replaces its value in place.
  kept->extra.emplace("kind", "other");
  EXPECT_EQ(to_compact(to_json(*kept)), R"({"kind":"other","a":{"x":1},"b":[1],"z":null})");
  // Such a record is read from an object only.
  EXPECT_EQ(from_json<Kept>(Json::parse(R"(["k"])")).error().message(),
            "invalid type: sequence, expected struct Kept");
  // The default of list covers a missing key only; a null that is present is still refused as the
  // wrong type.
  EXPECT_EQ(read_record<Kept>(R"({"kind":"k","list":null})").error().message(),
            "invalid type: null, expected a sequence");
}

TEST(JsonRecordShapes, UntaggedReadsTheFirstFormThatFits) {
  struct Case {
    std::string_view text;
    // Index of the alternative expected to be held. An empty array already fits the list of Kept,
    // so it gives 1. In the fifth text the second element lacks kind, and in the sixth -1 does not
    // fit an unsigned count; one bad element rejects the whole list, and the value falls through
    // to Json at 3.
    std::size_t form;
  } cases[] = {
      {R"("s")", 0},
      {R"([{"kind":"a"}])", 1},
      {"[]", 1},
      {"null", 2},
      {R"([{"kind":"a"},{"count":1}])", 3},
      {R"([{"kind":"a","count":-1}])", 3},
      {"1.5", 3},
  };
  for (const auto& c : cases) {
    auto loose = read_record<Loose>(c.text);
    ASSERT_TRUE(loose) << c.text;
    EXPECT_EQ(loose->index(), c.form) << c.text;
    EXPECT_EQ(to_compact(to_json(*loose)), to_compact(Json::parse(c.text))) << c.text;
  }
  // A failed earlier form leaves nothing behind in the later one.
  auto held = read_record<Loose>(R"([{"kind":"a","x":1},7])");
  ASSERT_TRUE(held);
  // The first element fits Kept and the 7 does not, so the list form fails halfway. The Json form
  // must then hold both elements as they came.
  EXPECT_EQ(to_compact(std::get<Json>(*held)), R"([{"kind":"a","x":1},7])");
}

TEST(JsonRecordShapes, OwnRulesAndUsizeErrors) {
  EXPECT_EQ(std::get<Usize>(*read_record<Strict>("3")), Usize{3});
  EXPECT_EQ(std::get<Boxed>(*read_record<Strict>(R"({"v":"x"})")).v, "x");
  EXPECT_EQ(to_compact(to_json(Strict(Boxed{"y"}))), R"({"v":"y"})");
  // When no form fits, the union reports its own text and the message from Boxed does not show.
  // Read directly, as below, Boxed gives that message itself.
  EXPECT_EQ(from_json<Strict>(Json::parse(R"({"w":1})")).error().message(),
            "data did not match any variant of untagged enum Strict");
  EXPECT_EQ(from_json<Boxed>(Json::parse("1")).error().message(), "boxed value needs v");
  EXPECT_EQ(from_json<Usize>(Json::parse("-1")).error().message(),
            "invalid value: integer `-1`, expected usize");
  // A number with a fraction part is refused by its type, even where its value is whole; -1 above
  // is an integer and is refused by its value.
  EXPECT_EQ(from_json<Usize>(Json::parse("1.0")).error().message(),
            "invalid type: floating point `1.0`, expected usize");
}

}  // namespace
}  // namespace testing
}  // namespace qb::json
