#include "qb-ai-api-bridge/wire/plain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/wire/plain_test_support.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::wire {
namespace {

using json::Json;

// A record without other keys (so it also has an array form), with range-checked members.
struct Point {
  std::uint8_t x = 0;
  std::optional<std::int16_t> y;
  std::optional<std::string> label;
};
enum class Shade : std::uint8_t { Light, Dark };

// A record keeping other keys, holding the rest of the shapes.
struct Drawing {
  std::vector<Point> points;
  std::optional<Shade> shade;
  json::Usize count{};
  std::optional<float> scale;
  std::optional<Json> note;
  Extra extra;
};

}  // namespace
}  // namespace qb::api_bridge::wire

template <>
struct qb::json::Describe<qb::api_bridge::wire::Point> {
  using T = qb::api_bridge::wire::Point;
  static constexpr std::string_view name = "Point";
  static constexpr auto fields =
      std::tuple{field("x", &T::x), optional_field("y", &T::y), optional_field("label", &T::label)};
};
template <>
struct qb::json::Describe<qb::api_bridge::wire::Shade> {
  static constexpr std::array values = {enum_value("light", qb::api_bridge::wire::Shade::Light),
                                        enum_value("dark", qb::api_bridge::wire::Shade::Dark)};
};
template <>
struct qb::json::Describe<qb::api_bridge::wire::Drawing> {
  using T = qb::api_bridge::wire::Drawing;
  static constexpr std::string_view name = "Drawing";
  static constexpr auto fields =
      std::tuple{default_field("points", &T::points), optional_field("shade", &T::shade),
                 default_field("count", &T::count), optional_field("scale", &T::scale),
                 optional_field("note", &T::note)};
  static constexpr auto extra = &T::extra;
};

namespace qb::api_bridge::wire {
namespace {

using wire::testing::compact;
using wire::testing::Direct;
using wire::testing::expect_same_as_record_layer;
using wire::testing::j;

TEST(WirePlainTest, ReadsWhatTheRecordLayerReads) {
  struct Case {
    std::string_view input;
    Direct direct;
  } cases[] = {
      {R"({})", Direct::Read},
      {R"({"points":[{"x":1,"y":-2,"label":"a"},{"x":255,"y":null}],"count":3})", Direct::Read},
      {R"({"shade":"dark","scale":2,"note":{"b":1,"a":[null,-1,1.5]},"z":null,"a":{}})",
       Direct::Read},
      {R"({"shade":null,"scale":-1.25,"note":null})", Direct::Read},
      // Out of range, of the wrong type or missing: the record layer gives the error.
      {R"({"points":[{"x":256}]})", Direct::GivesUp},
      {R"({"points":[{"x":-1}]})", Direct::GivesUp},
      {R"({"points":[{"x":1,"y":40000}]})", Direct::GivesUp},
      {R"({"points":[{"y":1}]})", Direct::GivesUp},
      {R"({"points":[{"x":1.5}]})", Direct::GivesUp},
      {R"({"count":-1})", Direct::GivesUp},
      {R"({"shade":"grey"})", Direct::GivesUp},
      {R"({"scale":"2"})", Direct::GivesUp},
      {R"({"points":null})", Direct::GivesUp},
      {R"([])", Direct::GivesUp},
      // Forms the direct read leaves to the record layer, which reads them.
      {R"({"points":[[7,null,"p"]]})", Direct::GivesUp},
      {R"({"shade":{"dark":null}})", Direct::GivesUp},
  };
  for (const auto& c : cases) expect_same_as_record_layer<Drawing>(c.input, c.direct);
}

TEST(WirePlainTest, ValuesComeBackAsTheRecordLayerGivesThem) {
  // Built in code rather than parsed: a non-negative integer held as a signed one.
  Json value = Json::object();
  value["note"] = Json::array({Json(std::int64_t{5}), Json(std::int64_t{-5})});
  value["other"] = std::int64_t{6};
  const auto plain = wire::plain::read_record<Drawing>(value);
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain->note)[0].is_number_unsigned());
  EXPECT_TRUE((*plain->note)[1].is_number_integer());
  EXPECT_TRUE(plain->extra.at("other").is_number_unsigned());
  EXPECT_EQ(compact(json::to_json(*plain)),
            compact(json::to_json(*json::from_json<Drawing>(value))));
}

}  // namespace
}  // namespace qb::api_bridge::wire
