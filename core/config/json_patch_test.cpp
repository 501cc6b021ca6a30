/*
 * Checks JSON Patch handling from text to text: table rows hold a patch and the outcome expected,
 * mostly as one string. The helper run takes them through two stages in order, parse_json_patch
 * for the shape of the patch and apply_json_patch for its effect on the document. Only errors of
 * the first stage carry the "invalid: " prefix, so a row also pins which stage refused. The last
 * test generates deep arrays, objects and paths to probe the nesting limit on both sides.
 */
#include "core/config/json_patch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json/parse.h"

namespace qb::config {
namespace {

using json::Json;

// A row of the first three tables, made of string literals. NestingLimit declares its own Case
// with owned strings, as its patches are built at run time.
struct Case {
  const char* name;
  const char* doc;
  const char* patch;
  const char* result;  // compact document after the patch, or the error text
};

// Applies `patch` to `doc` and renders the outcome: the compact document, or the error text.
std::string run(const char* doc, const char* patch) {
  Json d = Json::parse(doc);
  auto parsed = parse_json_patch(Json::parse(patch));
  if (!parsed) return "invalid: " + parsed.error();
  // Taken before the patch because apply_json_patch works on d in place. Comparing the text also
  // catches a changed member order.
  const std::string before = json::to_compact(d);
  auto applied = apply_json_patch(d, *parsed);
  if (!applied) {
    // All or nothing: a failed patch leaves the document as it was.
    EXPECT_EQ(json::to_compact(d), before) << patch;
    return applied.error().message();
  }
  return json::to_compact(d);
}

// Member order follows from how removal works: the last member moves into the gap. Removing b from
// a, b, c, d gives a, d, c; moving a to z in a, b, c first leaves c, b and then appends z.
TEST(JsonPatch, OperationsKeepMemberOrder) {
  // The array row runs four operations in turn: [1,2,3] becomes [1,9,2,3], then [1,9,2,3,7]; index
  // 5 equals the length and so appends 8; removing index 0 leaves [9,2,3,7,8]. In paths ~1 stands
  // for a slash and ~0 for a tilde. The path "/" names the member with the empty key, while ""
  // names the whole document.
  const Case cases[] = {
      {"add new member goes last", R"({"a":1,"b":2})", R"([{"op":"add","path":"/c","value":3}])",
       R"({"a":1,"b":2,"c":3})"},
      {"add existing member keeps place", R"({"a":1,"b":2,"c":3})",
       R"([{"op":"add","path":"/a","value":9}])", R"({"a":9,"b":2,"c":3})"},
      {"replace keeps place", R"({"a":1,"b":2,"c":3})",
       R"([{"op":"replace","path":"/b","value":{"x":null}}])", R"({"a":1,"b":{"x":null},"c":3})"},
      {"remove swaps in the last member", R"({"a":1,"b":2,"c":3,"d":4})",
       R"([{"op":"remove","path":"/b"}])", R"({"a":1,"d":4,"c":3})"},
      {"move removes then appends", R"({"a":1,"b":2,"c":3})",
       R"([{"op":"move","from":"/a","path":"/z"}])", R"({"c":3,"b":2,"z":1})"},
      {"move onto existing member", R"({"a":1,"b":2,"c":3})",
       R"([{"op":"move","from":"/c","path":"/a"}])", R"({"a":3,"b":2})"},
      {"move to itself is a no-op", R"({"a":1,"b":2})",
       R"([{"op":"move","from":"/a","path":"/a"}])", R"({"a":1,"b":2})"},
      {"copy", R"({"a":{"x":[1]},"b":2})", R"([{"op":"copy","from":"/a","path":"/b"}])",
       R"({"a":{"x":[1]},"b":{"x":[1]}})"},
      {"array insert, append and remove", R"({"l":[1,2,3]})",
       R"([{"op":"add","path":"/l/1","value":9},{"op":"add","path":"/l/-","value":7},
           {"op":"add","path":"/l/5","value":8},{"op":"remove","path":"/l/0"}])",
       R"({"l":[9,2,3,7,8]})"},
      {"escaped tokens", R"({"a/b":{"m~n":1}})",
       R"([{"op":"replace","path":"/a~1b/m~0n","value":2}])", R"({"a/b":{"m~n":2}})"},
      {"empty key", R"({"":1})", R"([{"op":"replace","path":"/","value":2}])", R"({"":2})"},
      {"replace the root", R"({"a":1})", R"([{"op":"replace","path":"","value":{"b":2}}])",
       R"({"b":2})"},
      {"test ignores member order and number kind", R"({"o":{"a":1,"b":2.0}})",
       R"([{"op":"test","path":"/o","value":{"b":2,"a":1.0}}])", R"({"o":{"a":1,"b":2.0}})"},
      {"test null value", R"({"a":null})", R"([{"op":"test","path":"/a","value":null}])",
       R"({"a":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.doc, c.patch), c.result) << c.name;
}

// These patches pass parse_json_patch, even those whose path lacks the leading slash or has a bad
// escape, and fail when applied. Operations are numbered from zero, so '/1' is the second. When
// the source of a move or copy is missing, the message still names the target path.
TEST(JsonPatch, FailuresNameOperationPathAndReason) {
  // The rollback row adds /b with success before its second operation fails; the check inside run
  // then shows that b is gone again. Past the array end, index 2 on one element fails, where index
  // 1 would append.
  const Case cases[] = {
      {"test mismatch", R"({"a":1})", R"([{"op":"test","path":"/a","value":2}])",
       "operation '/0' failed at path '/a': value did not match"},
      {"test type mismatch", R"({"a":1})", R"([{"op":"test","path":"/a","value":"1"}])",
       "operation '/0' failed at path '/a': value did not match"},
      {"test missing member", R"({})", R"([{"op":"test","path":"/a","value":1}])",
       "operation '/0' failed at path '/a': path is invalid"},
      {"later failure rolls back earlier ops", R"({"a":1})",
       R"([{"op":"add","path":"/b","value":2},{"op":"remove","path":"/nope"}])",
       "operation '/1' failed at path '/nope': path is invalid"},
      {"add below a missing parent", R"({})", R"([{"op":"add","path":"/x/y","value":1}])",
       "operation '/0' failed at path '/x/y': path is invalid"},
      {"add past the array end", R"({"l":[1]})", R"([{"op":"add","path":"/l/2","value":1}])",
       "operation '/0' failed at path '/l/2': path is invalid"},
      {"leading zero index", R"({"l":[1,2]})", R"([{"op":"replace","path":"/l/01","value":1}])",
       "operation '/0' failed at path '/l/01': path is invalid"},
      {"dash is not an element", R"({"l":[1]})", R"([{"op":"remove","path":"/l/-"}])",
       "operation '/0' failed at path '/l/-': path is invalid"},
      {"pointer without leading slash", R"({"a":1})", R"([{"op":"remove","path":"a"}])",
       "operation '/0' failed at path 'a': path is invalid"},
      {"bad escape", R"({"a":1})", R"([{"op":"remove","path":"/~2"}])",
       "operation '/0' failed at path '/~2': path is invalid"},
      {"remove the root", R"({"a":1})", R"([{"op":"remove","path":""}])",
       "operation '/0' failed at path '': path is invalid"},
      {"descend into a scalar", R"({"a":1})", R"([{"op":"add","path":"/a/b","value":1}])",
       "operation '/0' failed at path '/a/b': path is invalid"},
      {"replace missing", R"({"a":1})", R"([{"op":"replace","path":"/b","value":1}])",
       "operation '/0' failed at path '/b': path is invalid"},
      {"move from missing", R"({"a":1})", R"([{"op":"move","from":"/b","path":"/c"}])",
       "operation '/0' failed at path '/c': \"from\" path is invalid"},
      {"copy from missing", R"({"a":1})", R"([{"op":"copy","from":"/b","path":"/c"}])",
       "operation '/0' failed at path '/c': \"from\" path is invalid"},
      {"move inside itself", R"({"a":{"b":1}})", R"([{"op":"move","from":"/a","path":"/a/b/c"}])",
       "operation '/0' failed at path '/a/b/c': cannot move the value inside itself"},
      {"move to a bad target", R"({"a":1})", R"([{"op":"move","from":"/a","path":"/x/y"}])",
       "operation '/0' failed at path '/x/y': path is invalid"},
      {"index counts from zero", R"({"a":1})",
       R"([{"op":"test","path":"/a","value":1},{"op":"test","path":"/a","value":1},
           {"op":"test","path":"/a","value":0}])",
       "operation '/2' failed at path '/a': value did not match"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.doc, c.patch), c.result) << c.name;
}

// All of these are refused before the document is touched. In the row without a value, operation 0
// would fail on the empty document, yet the error is about operation 1: the whole patch is parsed
// first.
TEST(JsonPatch, RejectsMalformedPatchDocuments) {
  const Case cases[] = {
      {"object instead of array", "{}", R"({"op":"add"})",
       "invalid: expected an array of operations, found object"},
      {"operation not an object", "{}", R"(["add"])",
       "invalid: operation 0: expected an object, found string"},
      {"missing op", "{}", R"([{"path":"/a"}])", "invalid: operation 0: missing field `op`"},
      {"unknown op", "{}", R"([{"op":"merge","path":"/a"}])",
       "invalid: operation 0: unknown op \"merge\", expected one of add, remove, replace, move, "
       "copy, test"},
      {"path not a string", "{}", R"([{"op":"remove","path":1}])",
       "invalid: operation 0: field `path` must be a string, found number"},
      {"add without value", "{}", R"([{"op":"remove","path":"/a"},{"op":"add","path":"/a"}])",
       "invalid: operation 1: missing field `value`"},
      {"move without from", "{}", R"([{"op":"move","path":"/a"}])",
       "invalid: operation 0: missing field `from`"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.doc, c.patch), c.result) << c.name;
  // An empty patch is valid and changes nothing.
  EXPECT_EQ(run(R"({"a":1})", "[]"), R"({"a":1})");
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// `depth` objects inside one another, each holding the next as "k"; the innermost is empty.
std::string nested_objects(std::size_t depth) {
  // The depth must be at least 1, as depth - 1 is unsigned and would wrap at 0.
  std::string out;
  for (std::size_t i = 1; i < depth; ++i) out += R"({"k":)";
  return out + "{}" + std::string(depth - 1, '}');
}

// "/k/k/.../k" with `count` tokens.
std::string k_path(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/k";
  return out;
}

// Both limits are 127 levels, with the outermost container as level 1. In the patch text the array
// and the operation use two, so a value of 125 levels just fits and one of 126 makes 128.
TEST(JsonPatch, NestingLimit) {
  // The patch document itself: an array, an operation object, then the value's levels.
  const std::string at_limit = R"([{"op":"add","path":"/a","value":)" + nested_arrays(125) + "}]";
  EXPECT_EQ(run("{}", at_limit.c_str()), R"({"a":)" + nested_arrays(125) + "}");
  for (std::size_t depth : {126, 20000}) {
    // Deep enough to overflow the stack in a recursive copy or comparison.
    for (const char* op : {"add", "test"}) {
      // Doubled braces are fmt escapes for single ones; the lone pairs are filled in.
      const std::string patch =
          fmt::format(R"([{{"op":"{}","path":"/a","value":{}}}])", op, nested_arrays(depth));
      EXPECT_EQ(run("{}", patch.c_str()), "invalid: recursion limit exceeded") << op << depth;
    }
  }

  // The patched document stays readable: nothing may land at level 128 or deeper. The innermost
  // object of a 100-level document is reached by 99 tokens.
  const std::string doc =
      R"({"k":)" + nested_objects(99) + R"(,"p":{"q":{}},"s":)" + nested_arrays(125) + "}";
  // k_path(100) has 200 characters; the first 199 are 99 k tokens and a slash, to which x is
  // added. This names a new member of the empty object at level 100, so its value starts at level
  // 101: 27 arrays end at 127, and 28 at 128.
  const std::string deep_member = k_path(100).substr(0, 199) + "x";  // "/k/.../k/x"
  struct Case {
    std::string name;
    std::string patch;
    std::string error;  // empty: applied
  };
  // A replacement starts at the level of the object it displaces, so 29 arrays from level 100 end
  // at 128. The 125 arrays of s fill levels 3 to 127 under /p, and 4 to 128 under /p/q.
  const std::vector<Case> cases = {
      {"add at 127",
       fmt::format(R"([{{"op":"add","path":"{}","value":{}}}])", deep_member, nested_arrays(27)),
       ""},
      {"add at 128",
       fmt::format(R"([{{"op":"add","path":"{}","value":{}}}])", deep_member, nested_arrays(28)),
       "the value would nest too deeply"},
      {"replace at 128",
       fmt::format(R"([{{"op":"replace","path":"{}","value":{}}}])", k_path(99), nested_arrays(29)),
       "the value would nest too deeply"},
      {"copy at 127", R"([{"op":"copy","from":"/s","path":"/p/x"}])", ""},
      {"copy at 128", R"([{"op":"copy","from":"/s","path":"/p/q/x"}])",
       "the value would nest too deeply"},
      {"move at 128", R"([{"op":"move","from":"/s","path":"/p/q/x"}])",
       "the value would nest too deeply"},
  };
  for (const Case& c : cases) {
    const std::string got = run(doc.c_str(), c.patch.c_str());
    if (c.error.empty()) {
      // Exactly 127 is expected, which shows that the deep value really landed: before the patch
      // the deepest branch, s, reaches only 126.
      EXPECT_EQ(json::nesting_depth(Json::parse(got)), 127u) << c.name;
    } else {
      EXPECT_TRUE(got.starts_with("operation '/0' failed at path '")) << c.name << ": " << got;
      EXPECT_TRUE(got.ends_with("': " + c.error)) << c.name << ": " << got;
    }
  }
}

}  // namespace
}  // namespace qb::config
