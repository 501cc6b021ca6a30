/*
 * Checks the helpers that recognise a forced tool choice, gather texts and ids from parts, and
 * decode reasoning markers. Inputs are written as JSON text or plain strings, and the results are
 * compared by value.
 */
#include "qb-ai-api-bridge/compat/compat.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::compat {
namespace {

using json::Json;
using wire::testing::j;

// The last case is a JSON boolean, neither a string nor an object, and must not count as forcing a
// tool.
TEST(CompatTest, ToolChoiceForcesTool) {
  struct Case {
    std::string_view choice;
    bool forces;
  } cases[] = {
      {R"("any")", true},
      {R"("required")", true},
      {R"("auto")", false},
      {R"("none")", false},
      {R"({"type":"any"})", true},
      {R"({"type":"tool"})", true},
      {R"({"type":"function"})", true},
      {R"({"type":"auto"})", false},
      {"true", false},
  };
  for (const auto& c : cases) {
    Json choice = j(c.choice);
    EXPECT_EQ(tool_choice_forces_tool(&choice), c.forces) << c.choice;
  }
  EXPECT_FALSE(tool_choice_forces_tool(nullptr));
}

// One mixed list goes through all collectors, so their differences show: the blank "  " is kept by
// collect_texts but not by collect_text_parts, and only the latter takes "word" from "input_text".
TEST(CompatTest, TextCollectors) {
  Json parts = j(R"([{"type":"reasoning_text","text":"a"},{"type":"reasoning_text"},
      {"type":"text","text":"  "},{"input_text":"word"},{"text":5,"input_text":"hidden"},
      {"text":" keep "},"s",{"id":"i1"},{"id":2}])");
  const auto& list = parts.get_ref<const Json::array_t&>();
  EXPECT_EQ(reasoning_text_of_part(list[0]), "a");
  EXPECT_EQ(reasoning_text_of_part(list[1]), std::nullopt);
  EXPECT_EQ(reasoning_text_of_part(list[2]), std::nullopt);
  EXPECT_EQ(collect_text_parts(list), (std::vector<std::string>{"a", "word", " keep "}));
  EXPECT_EQ(collect_texts(list), (std::vector<std::string>{"a", "  ", " keep "}));
  EXPECT_EQ(collect_ids(list), (std::vector<std::string>{"i1"}));
}

// Upper and lower case digits may be mixed. A bare prefix decodes to an empty string, while an odd
// count, a bad digit, invalid UTF-8 or another prefix gives no value.
TEST(CompatTest, ReasoningMarker) {
  struct Case {
    std::string_view marker;
    std::optional<std::string> text;
  } cases[] = {
      {"quillbay.reasoning.hex.v1:616263", "abc"},
      {"quillbay.reasoning.hex.v1:4A4b", "JK"},
      {"quillbay.reasoning.hex.v1:", ""},
      {"quillbay.reasoning.hex.v1:e282ac", "\xe2\x82\xac"},
      {"quillbay.reasoning.hex.v1:61626", std::nullopt},
      {"quillbay.reasoning.hex.v1:6g", std::nullopt},
      {"quillbay.reasoning.hex.v1:ff", std::nullopt},
      {"quillbay.reasoning.hex.v2:61", std::nullopt},
      {"616263", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_reasoning_marker(c.marker), c.text) << c.marker;
}

}  // namespace
}  // namespace qb::api_bridge::compat
