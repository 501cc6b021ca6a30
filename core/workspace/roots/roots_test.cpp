/*
 * Tests the workspace list and its changes, with settings.json kept in a temporary data folder.
 * Where the file matters, a test writes it, calls a function and compares the result or the text
 * left behind. Folders are created on disk where equality depends on canonical paths. The two
 * plain TEST cases need no fixture, since name checks and error answers use neither disk nor
 * settings.
 */
#include "core/workspace/roots/roots.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/config/settings_test_support.h"
#include "core/testing/files.h"

namespace qb::workspace::roots {
namespace {

using json::Json;
namespace fs = std::filesystem;

// The data folder is root(), so the built-in workspace is root()/workspaces. Settings are read
// back as raw text, which shows formatting and whether a refusal left the file unchanged.
class WorkspacesTest : public config::testing::TempDataDirTest {
 protected:
  fs::path builtin() const { return config::workspaces_dir(); }
  std::string settings_text() const { return qb::testing::read_file(root() / "settings.json"); }
};

TEST_F(WorkspacesTest, RootsCompareByComponentsOnly) {
  fs::create_directories(root() / "proj");
  struct Case {
    Json doc;
    std::vector<fs::path> roots;
  };
  // In the third case proj/../proj names the default folder yet stays a root of its own, because
  // dot segments are not resolved here; /a/ folds into /a, and the listed built-in path into the
  // second root.
  const Case cases[] = {
      {Json::object(), {builtin()}},
      // The default keeps its written form; the built-in workspace equals it by components.
      {{{"default_workspace", builtin().string() + "/"}}, {builtin().string() + "/"}},
      {{{"default_workspace", (root() / "proj").string()},
        {"workspaces", {(root() / "proj/../proj").string(), "/a", "/a/", builtin().string()}}},
       {root() / "proj", builtin(), root() / "proj/../proj", "/a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config::workspace_roots(config::Settings::from_value(c.doc)), c.roots) << c.doc;
  }
}

TEST_F(WorkspacesTest, IsWorkspaceRootMatchesRootsOnly) {
  // The inner folder has to exist, or proj/inner/.. could not be resolved to proj.
  fs::create_directories(root() / "proj" / "inner");
  const Json doc = {{"workspaces", {(root() / "proj").string()}}};
  EXPECT_TRUE(is_workspace_root(doc, root() / "proj"));
  EXPECT_TRUE(is_workspace_root(doc, root() / "proj" / "inner" / ".."));  // through canonical forms
  EXPECT_TRUE(is_workspace_root(doc, builtin()));
  EXPECT_FALSE(is_workspace_root(doc, root() / "proj" / "inner"));
}

TEST_F(WorkspacesTest, ListingCollapsesEqualPathsAndFlagsRows) {
  // With no settings written, the built-in folder is also the default, so one row carries both
  // flags.
  auto only_builtin = list_workspaces();
  ASSERT_TRUE(only_builtin.has_value());
  EXPECT_EQ(*only_builtin,
            (WorkspacesResponse{{{builtin().string(), true, true}}, builtin().string()}));

  fs::create_directories(root() / "a" / "sub");
  fs::create_directories(builtin() / "sub");
  const std::string a = (root() / "a").string();
  // Of the four entries only /gone adds a row: the first and last equal the default, the second
  // the built-in folder. A folder missing from disk is still listed.
  write_settings(Json{{"default_workspace", a},
                      {"workspaces", {a + "/sub/..", builtin().string() + "/sub/..", "/gone", a}}}
                     .dump());
  // Entries naming the default or built-in folder in another written form are left out.
  auto listed = list_workspaces();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->default_workspace, a);
  EXPECT_EQ(listed->workspaces, (std::vector<WorkspaceItem>{
                                    {a, true, false},
                                    {builtin().string(), false, true},
                                    {"/gone", false, false},
                                }));

  // Malformed JSON must give an error, not a listing made of defaults.
  write_settings("{oops");
  EXPECT_FALSE(list_workspaces().has_value());
}

TEST_F(WorkspacesTest, PushUniqueUsesPathEquality) {
  fs::create_directories(root() / "a");
  std::vector<fs::path> list{root() / "a"};
  push_unique(list, root() / "a" / "");
  push_unique(list, root() / "b" / ".." / "a");  // "b" does not exist: compared by components
  EXPECT_EQ(list, (std::vector<fs::path>{root() / "a", root() / "b" / ".." / "a"}));
}

TEST(Workspaces, ValidateName) {
  for (const char* bad : {"", "   ", ".", " .. ", "a/b", "a\\b"}) {
    auto result = validate_name(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().status, 400);
    // The expected text is derived from the input: blank ones count as missing names, the others
    // break the single folder rule.
    EXPECT_EQ(result.error().message(),
              std::string_view(bad).find_first_not_of(' ') == std::string_view::npos
                  ? "Workspace name is required"
                  : "Workspace name must be a single folder name")
        << bad;
  }
  // The trailing bytes are U+3000, an ideographic space, so trimming has to go beyond ASCII; the
  // space inside the name stays.
  EXPECT_EQ(validate_name("  my project \xE3\x80\x80").value(), "my project");
}

TEST(Workspaces, RemovalErrorsAndAnswers) {
  using Kind = WorkspaceRemovalError::Kind;
  struct Case {
    WorkspaceRemovalError error;
    std::string display;
    HttpFailure answer;
  };
  // The byte FF is not valid UTF-8, so the 404 text shows U+FFFD in its place, written as EF BF
  // BD.
  const Case cases[] = {
      {{Kind::DefaultWorkspace, ""},
       "cannot remove the default workspace",
       {400, "Cannot remove the default workspace"}},
      {{Kind::BuiltInWorkspace, ""},
       "cannot remove the built-in workspace",
       {400, "Cannot remove the built-in workspace"}},
      {{Kind::NotRegistered, ""},
       "workspace is not registered",
       {404, "Workspace is not registered: /w/\xEF\xBF\xBDx"}},
      {WorkspaceRemovalError::failed("disk full"), "disk full", {500, "disk full"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(remove_error_text(c.error, "/w/\xFFx"), c.answer);
  }
}

TEST_F(WorkspacesTest, RegisterWorkspace) {
  // Makes ~ stand for root(), so the padded entry " ~/proj " equals root()/proj.
  env_.set("HOME", root().string());
  write_settings(R"({"workspaces": [" ~/proj "]})");
  ASSERT_TRUE(add_workspace(root() / "proj"));
  // Already listed in another written form: nothing added, but the file is rewritten pretty.
  EXPECT_EQ(settings_text(), "{\n  \"workspaces\": [\n    \" ~/proj \"\n  ]\n}");
  ASSERT_TRUE(add_workspace(root() / "other"));
  EXPECT_EQ(Json::parse(settings_text())["workspaces"],
            Json({" ~/proj ", (root() / "other").string()}));

  write_settings(R"({"a": 1})");
  ASSERT_TRUE(add_workspace("/w"));
  EXPECT_EQ(json::to_compact(Json::parse(settings_text())), R"({"a":1,"workspaces":["/w"]})");

  // A member of the wrong type is reported as an error, not treated as an empty list.
  write_settings(R"({"workspaces": "/w"})");
  auto r = add_workspace("/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "settings.json workspaces must be an array");
}

TEST_F(WorkspacesTest, ReorderAndDefaultWorkspace) {
  const std::string builtin = (root() / "workspaces").string();
  write_settings(Json{{"default_workspace", "/d"},
                      {"workspaces", {"/a", "/b", " /c ", "/a", 5, "/d", builtin}}}
                     .dump());
  // /c and /a come first as wanted, and /b follows. /missing is not listed, /d is the default, and
  // the number 5 and the second /a vanish in the rebuilt array.
  ASSERT_TRUE(reorder_workspaces({"/c", "/missing", "/d", builtin, "/a"}));
  EXPECT_EQ(Json::parse(settings_text())["workspaces"], Json({"/c", "/a", "/b"}));

  // /a leaves the list on becoming the default, and the former default /d is not added to it.
  ASSERT_TRUE(set_default_workspace("/a"));
  const Json doc = Json::parse(settings_text());
  EXPECT_EQ(doc["default_workspace"], "/a");
  EXPECT_EQ(doc["workspaces"], Json({"/c", "/b"}));
}

TEST_F(WorkspacesTest, RemoveWorkspace) {
  using Kind = WorkspaceRemovalError::Kind;
  const std::string builtin = (root() / "workspaces").string();
  const std::string original = Json{{"default_workspace", "/d"},
                                    {"workspaces", {"/a", "/b"}},
                                    {"launcher",
                                     {{"workspace", "/a"},
                                      {"agents",
                                       {{"codex", {{"workspace", "/a"}}},
                                        {"claude", {{"workspace", "/a"}, {"profile_id", "p"}}}}}}}}
                                   .dump(2);
  write_settings(original);
  // The empty string stands for the built-in path, which is known only at run time; the loop swaps
  // it in.
  const std::pair<const char*, Kind> refused[] = {
      {"/d", Kind::DefaultWorkspace}, {"", Kind::BuiltInWorkspace}, {"/zzz", Kind::NotRegistered}};
  for (const auto& [path, kind] : refused) {
    auto r = remove_workspace(*path ? std::filesystem::path(path) : std::filesystem::path(builtin));
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind(), kind) << path;
    EXPECT_EQ(settings_text(), original) << path;
  }

  // The launcher falls back to the default /d. The codex entry held nothing but the workspace and
  // goes entirely, while claude keeps its profile_id.
  ASSERT_TRUE(remove_workspace("/a"));
  EXPECT_EQ(json::to_compact(Json::parse(settings_text())),
            R"({"default_workspace":"/d","workspaces":["/b"],)"
            R"("launcher":{"workspace":"/d","agents":{"claude":{"profile_id":"p"}}}})");
}

}  // namespace
}  // namespace qb::workspace::roots
