#include "core/json/compact.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace qb::json::detail {
namespace {

// nlohmann's own compact dump: the bytes the writer must reproduce.
std::string reference(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string written(const Json& value) {
  std::string out = "prefix:";
  write_compact(out, value);
  return out.substr(7);
}

TEST(CompactWriter, ScalarsAndContainersMatchTheSerializer) {
  const Json cases[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      -0.0,
      4096.0,
      1e300,
      5e-324,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      Json::object(),
      Json::array(),
      Json::parse(R"({"b":{},"a":[1,"x",[],{"k":null}],"c":{"d":[true,false,2.5]}})"),
      Json::binary({1, 2, 3}),
  };
  for (const Json& value : cases) EXPECT_EQ(written(value), reference(value)) << reference(value);
}

TEST(CompactWriter, StringsMatchTheSerializer) {
  const std::string cases[] = {
      "",
      "plain ascii",
      "quote \" backslash \\ slash /",
      std::string("\0\x01\x07\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f\x20\x7f", 13),
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
      "bad \xFF byte",
      "cut \xE2\x82",         // sequence cut by the end
      "cut \xE2\x82 middle",  // sequence cut by an ASCII byte
      "\xC0\xAF overlong",    // overlong form of "/"
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 above the last scalar value",
      "\x80\x80 lone continuations",
      "valid then bad: \xC3\xA9\xC3",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(written(Json(text)), reference(Json(text))) << text;
    // The same text as a key.
    Json object = Json::object();
    object[text] = text;
    EXPECT_EQ(written(object), reference(object)) << text;
  }
}

// Random strings over the bytes where the escaping rules and UTF-8 checks change.
TEST(CompactWriter, RandomStringsMatchTheSerializer) {
  const std::vector<std::string> pieces = {
      "a",    "Z",        " ",    "\"",           "\\",           "\n",       std::string(1, '\0'),
      "\x1f", "\x7f",     "\xC3", "\xA9",         "\xE2\x82\xAC", "\xE2\x82", "\xF0\x9F\x98\x80",
      "\xFF", "\xC0\xAF", "\xED", "\xF4\x90\x80", "\x80",         "abcdefgh"};
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    ASSERT_EQ(written(Json(text)), reference(Json(text))) << "round " << round;
  }
}

// Strings are scanned sixteen bytes at a time, the last block overlapping the one before it and
// texts shorter than a block read in overlapping pieces: each byte that needs a look of its own,
// at each place of texts of every length up to past two blocks.
TEST(CompactWriter, SpecialBytesAtEachPlaceMatchTheSerializer) {
  const std::string specials[] = {
      "\"", "\\", std::string(1, '\0'), "\x1f", "\x7f", "\xC3\xA9", "\xFF", "\xE2\x82"};
  for (const std::string& special : specials) {
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'x');
        text.insert(at, special);
        ASSERT_EQ(written(Json(text)), reference(Json(text))) << length << " at " << at;
      }
    }
  }
}

// A text long enough for the output to grow many times, with values written by the serializer
// (floats, ill-formed UTF-8 in values and keys) between the ones written directly.
TEST(CompactWriter, LongDocumentsWithSerializedValuesMatchTheSerializer) {
  Json doc = Json::array();
  for (int i = 0; i < 3000; ++i) {
    switch (i % 5) {
      case 0:
        doc.push_back(std::string(static_cast<std::size_t>(i % 45), 'a'));
        break;
      case 1:
        doc.push_back(i * 0.25);
        break;
      case 2:
        doc.push_back("bad \xFF " + std::to_string(i));
        break;
      case 3:
        doc.push_back(Json{{"k\xC3" + std::to_string(i), i}, {"plain", "tab\t"}});
        break;
      default:
        doc.push_back(Json::array({i, -i, nullptr, true}));
    }
  }
  EXPECT_EQ(written(doc), reference(doc));
}

}  // namespace
}  // namespace qb::json::detail
