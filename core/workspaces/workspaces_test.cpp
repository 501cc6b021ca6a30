/*
 * Checks which paths count as the same workspace, how the listing is ordered and flagged, which
 * names are accepted and how removal errors are worded. Two kinds of comparison appear:
 * workspace_roots goes by path components alone, while is_workspace_root, push_unique and the
 * listing also see through ".." in folders that exist. Several tests therefore create real folders
 * first.
 */
#include "core/workspaces/workspaces.h"

#include <gtest/gtest.h>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/config/settings_test_support.h"

namespace qb::workspaces {
namespace {

using json::Json;
namespace fs = std::filesystem;

class WorkspacesTest : public config::testing::TempDataDirTest {
 protected:
  fs::path builtin() const { return config::workspaces_dir(); }
};

TEST_F(WorkspacesTest, RootsCompareByComponentsOnly) {
  fs::create_directories(root() / "proj");
  struct Case {
    Json doc;
    std::vector<fs::path> roots;
  };
  // In the last case "/a/" folds into "/a" and the built-in folder is already present, but
  // "proj/../proj" stays as a separate root although it leads to proj. The order is default,
  // built-in, then the registered ones.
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
  fs::create_directories(root() / "proj" / "inner");
  const Json doc = {{"workspaces", {(root() / "proj").string()}}};
  EXPECT_TRUE(is_workspace_root(doc, root() / "proj"));
  EXPECT_TRUE(is_workspace_root(doc, root() / "proj" / "inner" / ".."));  // through canonical forms
  // The built-in folder is a root even though the document does not mention it.
  EXPECT_TRUE(is_workspace_root(doc, builtin()));
  EXPECT_FALSE(is_workspace_root(doc, root() / "proj" / "inner"));
}

TEST_F(WorkspacesTest, ListingCollapsesEqualPathsAndFlagsRows) {
  // No settings have been written yet, so the default is the built-in folder and a single row
  // carries both flags.
  auto only_builtin = list_workspaces();
  ASSERT_TRUE(only_builtin.has_value());
  EXPECT_EQ(*only_builtin,
            (WorkspacesResponse{{{builtin().string(), true, true}}, builtin().string()}));

  // The sub folders must exist, or "sub/.." could not be resolved to the folder above.
  fs::create_directories(root() / "a" / "sub");
  fs::create_directories(builtin() / "sub");
  const std::string a = (root() / "a").string();
  // Of the four registered entries only "/gone" survives: the first and last equal the default,
  // the second the built-in folder. A folder that does not exist is still listed.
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

  // Malformed settings must give an error, not the one-row list of an empty configuration.
  write_settings("{oops");
  EXPECT_FALSE(list_workspaces().has_value());
}

TEST_F(WorkspacesTest, PushUniqueUsesPathEquality) {
  fs::create_directories(root() / "a");
  std::vector<fs::path> list{root() / "a"};
  // Joining an empty part only adds a trailing slash, so this is the same folder and nothing is
  // added.
  push_unique(list, root() / "a" / "");
  push_unique(list, root() / "b" / ".." / "a");  // "b" does not exist: compared by components
  EXPECT_EQ(list, (std::vector<fs::path>{root() / "a", root() / "b" / ".." / "a"}));
}

TEST(Workspaces, ValidateName) {
  for (const char* bad : {"", "   ", ".", " .. ", "a/b", "a\\b"}) {
    auto result = validate_name(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().status, 400);
    // Inputs of nothing but spaces expect the "required" text, while " .. " holds other characters
    // and expects the folder name text.
    EXPECT_EQ(result.error().message,
              std::string_view(bad).find_first_not_of(' ') == std::string_view::npos
                  ? "Workspace name is required"
                  : "Workspace name must be a single folder name")
        << bad;
  }
  // E3 80 80 is the ideographic space U+3000, so trimming must know Unicode white space and not
  // just ASCII. The space inside the name is kept.
  EXPECT_EQ(validate_name("  my project \xE3\x80\x80").value(), "my project");
}

TEST(Workspaces, RemovalErrorsAndAnswers) {
  using Kind = WorkspaceRemovalError::Kind;
  struct Case {
    WorkspaceRemovalError error;
    std::string display;
    HttpFailure answer;
  };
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
    EXPECT_EQ(c.error.display(), c.display);
    // FF is not valid UTF-8, so the path in the 404 text shows the replacement character U+FFFD
    // (EF BF BD) in its place.
    EXPECT_EQ(remove_error_text(c.error, "/w/\xFFx"), c.answer);
  }
}

}  // namespace
}  // namespace qb::workspaces
