/*
 * Checks the two text conversions of the picker without opening a dialog: JSON text into a
 * PickRequest, and a PickRequest with its chosen paths back into JSON text. The parsing cases are
 * tables run in a loop, and a failing row prints its JSON text so that it can be found. Errors and
 * answers are compared as whole texts, so wording, spacing and escaping all count.
 */
#include "desktop/shell/picker.h"

#include <gtest/gtest.h>

namespace qb::desktop::shell {
namespace {

TEST(Picker, RequestsWithTheirDefaults) {
  const struct {
    const char* json;
    PickRequest want;
  } cases[] = {
      {"{}", {false, false, "Choose a file", "", {}}},
      {R"({"directory":true,"title":"Choose Default Workspace"})",
       {true, false, "Choose Default Workspace", "", {}}},
      {R"({"directory":true})", {true, false, "Choose a folder", "", {}}},
      {R"({"multiple":true,"defaultPath":"/home/u/a.txt"})",
       {false, true, "Choose files", "/home/u/a.txt", {}}},
      // A folder picker chooses one folder, whatever the page asked besides.
      {R"({"directory":true,"multiple":true,"filters":[{"name":"x","extensions":["sh"]}]})",
       {true, false, "Choose a folder", "", {}}},
      {R"({"filters":[{"name":"Programs","extensions":[".sh","exe"]}],"title":null})",
       {false, false, "Choose a file", "", {{"Programs", {"sh", "exe"}}}}},
      {R"({"directory":null,"unknown":5})", {false, false, "Choose a file", "", {}}},
  };
  for (const auto& c : cases) {
    auto got = parse_pick_request(c.json);
    // Stops the test before the dereference below. The streamed error() is evaluated only when the
    // check fails, which is when an error exists.
    ASSERT_TRUE(got) << c.json << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

// Broken JSON and JSON of the wrong kind share one text, and a fault deep inside a filter is
// reported under the outer member `filters`.
TEST(Picker, MalformedRequestsNameTheirMember) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {"[]", "invalid picker request: not an object"},
      {"\"x\"", "invalid picker request: not an object"},
      {"{", "invalid picker request: not an object"},
      {R"({"directory":"yes"})", "invalid picker request: directory"},
      {R"({"multiple":1})", "invalid picker request: multiple"},
      {R"({"title":5})", "invalid picker request: title"},
      {R"({"defaultPath":[]})", "invalid picker request: defaultPath"},
      {R"({"filters":{}})", "invalid picker request: filters"},
      {R"({"filters":[{"name":"a"}]})", "invalid picker request: filters"},
      {R"({"filters":[{"name":"a","extensions":[1]}]})", "invalid picker request: filters"},
      {R"({"filters":[{"name":"a","extensions":["."]}]})", "invalid picker request: filters"},
      {R"({"filters":[{"name":"a","extensions":["../x"]}]})", "invalid picker request: filters"},
  };
  for (const auto& c : cases) {
    auto got = parse_pick_request(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error(), c.error) << c.json;
  }
}

TEST(Picker, AnswersAreNullOnePathOrAList) {
  PickRequest one;
  PickRequest many;
  many.multiple = true;
  EXPECT_EQ(pick_answer(one, {}), "null");
  // Cancelling answers null for a multiple request too, not an empty list.
  EXPECT_EQ(pick_answer(many, {}), "null");
  EXPECT_EQ(pick_answer(one, {"/home/u/Projects"}), R"("/home/u/Projects")");
  // One chosen path still comes back as a list when `multiple` is set.
  EXPECT_EQ(pick_answer(many, {"/a b/\"q\".txt"}), R"(["/a b/\"q\".txt"])");
  EXPECT_EQ(pick_answer(many, {"/a", "/b"}), R"(["/a","/b"])");
}

}  // namespace
}  // namespace qb::desktop::shell
