/*
 * Checks the JSON writer's exact bytes and the helpers that change an object's members. Most tests
 * compare whole compact text, which shows the order of the members as well as their values.
 */
#include "core/json/json.h"

#include <gtest/gtest.h>

namespace qb::json {
namespace {

TEST(JsonWriter, PrettyAndCompactForms) {
  struct Case {
    const char* input;
    const char* compact;
    const char* pretty;
  };
  const Case cases[] = {
      {R"({"workspaces":[]})", R"({"workspaces":[]})", "{\n  \"workspaces\": []\n}"},
      {R"({"b":{},"a":[1,"x"]})", R"({"b":{},"a":[1,"x"]})",
       "{\n  \"b\": {},\n  \"a\": [\n    1,\n    \"x\"\n  ]\n}"},
      {R"("\u001b\n\t/é")", "\"\\u001b\\n\\t/é\"", "\"\\u001b\\n\\t/é\""},
      {"1.0", "1.0", "1.0"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.input);
    EXPECT_EQ(to_compact(v), c.compact) << c.input;
    EXPECT_EQ(to_pretty(v), c.pretty) << c.input;
  }
  // The default settings document is exactly 22 bytes.
  EXPECT_EQ(to_pretty(Json::parse(R"({"workspaces":[]})")).size(), 22u);
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because `b` is a hex digit and would otherwise be read as part of the
  // \xff escape.
  Json v = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(to_compact(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonWriter, ObjectWithRoomFillsWithoutMovingMembers) {
  Json obj = object_with_room(3);
  obj["a"] = Json::array({1, 2});
  // This pointer holds only while the member vector does not reallocate; room for three covers the
  // two inserts below.
  const Json* first = &obj["a"];
  obj["b"] = "x";
  obj["c"] = nullptr;
  EXPECT_EQ(&obj["a"], first);
  EXPECT_EQ(to_compact(obj), R"({"a":[1,2],"b":"x","c":null})");
  EXPECT_EQ(to_compact(object_with_room(0)), "{}");
}

TEST(JsonMemberOrder, SetKeepsPlaceAndRemoveSwapsInLast) {
  Json obj = Json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
  set_member(obj, "b", 20);
  set_member(obj, "e", 5);
  EXPECT_EQ(to_compact(obj), R"({"a":1,"b":20,"c":3,"d":4,"e":5})");
  // "b" sits at index 1 and "e" is last, so "e" moves into index 1 while "c" and "d" stay put.
  EXPECT_TRUE(remove_member(obj, "b"));
  EXPECT_EQ(to_compact(obj), R"({"a":1,"e":5,"c":3,"d":4})");
  EXPECT_TRUE(remove_member(obj, "d"));  // the last member simply goes
  EXPECT_EQ(to_compact(obj), R"({"a":1,"e":5,"c":3})");
  EXPECT_FALSE(remove_member(obj, "zz"));
  EXPECT_EQ(obj.find("e")->get<int>(), 5);  // lookups still work after the swap
  Json null_value;
  set_member(null_value, "k", true);
  EXPECT_EQ(to_compact(null_value), R"({"k":true})");
}

TEST(JsonMemberOrder, AppendedMembersGoLastAndAreFound) {
  Json obj = Json::parse(R"({"a":1})");
  // The returned reference is the stored value, so the change shows in `obj`. It is used at once
  // because a later append may reallocate the members.
  append_member(obj, "b", "x").get_ref<std::string&>() += "y";
  append_member(obj, "c", Json::array({1})).push_back(2);
  EXPECT_EQ(to_compact(obj), R"({"a":1,"b":"xy","c":[1,2]})");
  EXPECT_EQ(find_member(obj, "c"), &obj.back());
  Json null_value;
  append_member(null_value, "k", nullptr);
  EXPECT_EQ(to_compact(null_value), R"({"k":null})");
  // A value with no members to append to fails as setting a member on it does.
  for (Json other : {Json::array({1}), Json("s"), Json(3)}) {
    // The throw has to come before append_member dereferences the member list, since get_ptr gives
    // null for a value that is no object.
    EXPECT_THROW(append_member(other, "k", 1), Json::type_error) << other.dump();
    EXPECT_THROW(set_member(other, "k", 1), Json::type_error) << other.dump();
  }
}

TEST(JsonMemberOrder, ReplacedMemberTakesTheKeyAndValueInItsPlace) {
  Json obj = Json::parse(R"({"a":1,"b":2,"c":3})");
  std::vector<std::pair<const std::string, Json>>& members = *obj.get_ptr<Json::object_t*>();
  // Index 1 is a middle slot, so the text below also shows that both neighbours survive the
  // destroy and rebuild.
  replace_member_at(members, 1, "a-key-long-enough-to-own-its-buffer", Json::array({4}));
  EXPECT_EQ(to_compact(obj), R"({"a":1,"a-key-long-enough-to-own-its-buffer":[4],"c":3})");
}

}  // namespace
}  // namespace qb::json
