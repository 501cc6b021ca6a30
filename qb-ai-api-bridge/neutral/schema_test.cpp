/*
 * Feeds JSON texts through schema::normalize_schema and compares the compact text of the result
 * with an expected text. Since text is compared, a row pins the order of the members and the
 * difference between 3 and "3" as well as the content. Two tests are tables that share one loop
 * shape: parse the input, normalize it with the row's top flag, print it. The last test builds a
 * deeply nested schema instead and follows the result down through its "items" members.
 */
#include "qb-ai-api-bridge/neutral/schema.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::neutral {
namespace {

using wire::testing::compact;
using wire::testing::j;

// The rows fix how single values are treated. A count such as minLength 3 becomes the text "3",
// minItems 2.5 is dropped as no whole number, while maximum 10 stays a number and minimum "1" is
// dropped for being text. A "type" given as a list is dropped too, and the node's place then
// decides the type.
TEST(NormalizeSchemaTest, KeepsWhatGeminiAccepts) {
  struct Case {
    std::string_view input;
    // The flag changes the result for the same input: {"additionalProperties":false} loses its one
    // key and ends as an object node with true, as a string node with false.
    bool top;
    std::string_view output;
  } cases[] = {
      {R"({"type":"STRING","minLength":3})", true, R"({"type":"string","minLength":"3"})"},
      {R"({"type":["string","null"]})", true, R"({"type":"object"})"},
      {R"({"type":"date"})", false, R"({"type":"string"})"},
      {R"({"properties":{"p":{"oneOf":[]}}})", true,
       R"({"properties":{"p":{"type":"string"}},"type":"object"})"},
      {R"({"enum":["",1,"a"]})", false, R"({"enum":["a"],"type":"string"})"},
      {R"({"enum":[1,2]})", false, R"({"type":"string"})"},
      {R"({"maximum":10,"minItems":2.5,"maxItems":-1})", false,
       R"({"maximum":10,"maxItems":"-1"})"},
      {R"({"minLength":"","maxLength":true,"minimum":"1","nullable":1})", false,
       R"({"minLength":""})"},
      {R"({"additionalProperties":false})", false, R"({"type":"string"})"},
      {R"({"additionalProperties":false})", true, R"({"type":"object"})"},
      {"[]", true, R"({"type":"object","properties":{}})"},
      {"true", false, R"({"type":"string"})"},
      // Keys keep their input places; "type" only goes last when it is inferred.
      {R"({"description":"d","items":{"type":"Integer"},"title":"","Type":"x","$defs":{}})", false,
       R"({"description":"d","items":{"type":"integer"},"type":"array"})"},
      {R"({"required":["a",""],"type":"object","properties":{"a":{"default":null,"example":[1]}}})",
       true,
       R"({"required":["a"],"type":"object","properties":{"a":{"default":null,"example":[1]}}})"},
      // anyOf keeps only non-empty objects and goes away when none remain.
      {R"({"anyOf":[{"type":"string"},{"nullable":true},5],"format":"uri"})", false,
       R"({"anyOf":[{"type":"string"},{"nullable":true},{"type":"string"}],"format":"uri"})"},
      {R"({"anyOf":[],"propertyOrdering":["b","a"]})", false, R"({"propertyOrdering":["b","a"]})"},
      {R"({"items":"x"})", true, R"({"items":{"type":"string"},"type":"array"})"},
  };
  for (const auto& c : cases) {
    // The input and flag are streamed into the failure message because the rows have no names;
    // without them a failing row could not be told from its neighbours.
    EXPECT_EQ(compact(schema::normalize_schema(j(c.input), c.top)), c.output)
        << c.input << " top " << c.top;
  }
}

// Guards the case where little or nothing has to change. A change deep inside must still reach the
// result: maxLength 4 under p.items has to come out as "4" while the nodes around it stay the
// same.
TEST(NormalizeSchemaTest, SchemaAlreadyInGeminiFormComesBackWhole) {
  // The first three are kept as they are; each other one differs from a kept schema in one
  // place only, deep down where it can.
  struct Case {
    std::string_view input;
    bool top;
    std::string_view output;
  } cases[] = {
      {R"({"type":"object","properties":{"p":{"type":"string","description":"d","enum":["a"]},"q":{"type":"array","items":{"anyOf":[{"type":"integer","minimum":-1.5},{"nullable":false}]},"maxItems":"3"}},"required":["p"]})",
       true,
       R"({"type":"object","properties":{"p":{"type":"string","description":"d","enum":["a"]},"q":{"type":"array","items":{"anyOf":[{"type":"integer","minimum":-1.5},{"nullable":false}]},"maxItems":"3"}},"required":["p"]})"},
      {R"({"properties":{},"type":"object","example":{"x":[1]}})", true,
       R"({"properties":{},"type":"object","example":{"x":[1]}})"},
      {R"({"title":"t","default":null})", false, R"({"title":"t","default":null})"},
      {R"({"type":"object","properties":{"p":{"type":"String"}}})", true,
       R"({"type":"object","properties":{"p":{"type":"string"}}})"},
      {R"({"type":"object","properties":{"p":{"type":"array","items":{"type":"string","maxLength":4}}}})",
       true,
       R"({"type":"object","properties":{"p":{"type":"array","items":{"type":"string","maxLength":"4"}}}})"},
      {R"({"type":"object","properties":{"p":{"description":""}}})", true,
       R"({"type":"object","properties":{"p":{"type":"string"}}})"},
      {R"({"type":"object","properties":{"p":{"enum":["a"]}}})", true,
       R"({"type":"object","properties":{"p":{"enum":["a"],"type":"string"}}})"},
      {R"({"type":"object","properties":{"p":{"anyOf":[{"type":"string"},{}]}}})", true,
       R"({"type":"object","properties":{"p":{"anyOf":[{"type":"string"},{"type":"string"}]}}})"},
      {R"({"type":"object","required":["p",""]})", true, R"({"type":"object","required":["p"]})"},
      {R"({"title":"t"})", true, R"({"title":"t","type":"object"})"},
      {R"({"type":"object","properties":{"p":{"type":"string","x-extra":1}}})", true,
       R"({"type":"object","properties":{"p":{"type":"string"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(schema::normalize_schema(j(c.input), c.top)), c.output)
        << c.input << " top " << c.top;
  }
}

TEST(NormalizeSchemaTest, DeepestReadableSchemaIsWalked) {
  // The reader refuses deeper input, so the walk's recursion is bounded by what it accepts.
  std::string text;
  // Each level adds one object around the innermost {}, so the text nests levels + 1 objects. Were
  // kMaxDepth 9, levels would be 4 and the text five objects deep, which stays within the limit.
  const std::size_t levels = (json::kMaxDepth - 1) / 2;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"items":)";
  text += "{}";
  for (std::size_t i = 0; i < levels; ++i) text += "}";
  auto parsed = json::parse(text);
  // Stops the test here on a refused text, since *parsed below may be read only when parsing
  // succeeded.
  ASSERT_TRUE(parsed) << parsed.error().message();
  // *parsed is an lvalue, so this runs the copying overload rather than the one that cuts the
  // value down in place.
  Json out = schema::normalize_schema(*parsed, true);
  const Json* node = &out;
  std::size_t depth = 0;
  // Steps down by pointer into out, which must stay alive and unchanged meanwhile. The innermost
  // node has no "items", so the lookup gives null and ends the loop.
  while (const Json* items = json::find_member(*node, "items")) {
    node = items;
    ++depth;
  }
  EXPECT_EQ(depth, levels);
  // The innermost {} becomes a string node although the call passed top as true, which shows that
  // the flag is not handed down to nested schemas.
  EXPECT_EQ(compact(*node), R"({"type":"string"})");
}

}  // namespace
}  // namespace qb::api_bridge::neutral
