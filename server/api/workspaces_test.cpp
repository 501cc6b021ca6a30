/*
 * Exercises the workspace endpoints through the handler fixture, with a temporary data folder's
 * settings file behind them and project folders in a second temporary tree. The tests check three
 * things against each other: the answer, the array stored in settings.json and the folders on
 * disk. Within a test the steps build on one another, so registrations and the chosen default
 * carry over from one call to the next and the order of the calls matters.
 */
#include "server/api/workspaces.h"

#include <gtest/gtest.h>

#include "core/fs/atomic.h"
#include "core/json/parse.h"
#include "core/testing/temp_dir.h"
#include "server/api/answers_test_support.h"

namespace qb::server::api {
namespace {

namespace stdfs = std::filesystem;

// Adds to the handler fixture a reader for list answers and makers of paths and bodies. The
// project folders live in their own temporary tree, so they are not subject to the rules for paths
// inside the data folder.
class WorkspacesApi : public testing::HandlerTest {
 protected:
  // The listing as (path, is_default, is_builtin) triples and the default.
  std::pair<std::vector<std::tuple<std::string, bool, bool>>, std::string> listing(
      const web_server::Response& answer) {
    EXPECT_EQ(answer.status, 200u) << answer.body;
    auto doc = json::parse(answer.body);
    std::vector<std::tuple<std::string, bool, bool>> items;
    // An unreadable body gives an empty listing, so the caller's size check fails instead of the
    // test reading a missing document.
    if (!doc) return {};
    for (const auto& item : (*doc)["workspaces"]) {
      items.emplace_back(item["path"], item["is_default"], item["is_builtin"]);
    }
    return {items, (*doc)["default_workspace"]};
  }
  std::string builtin() const { return (data() / "workspaces").string(); }
  // A project folder of the user's, outside the data folder.
  stdfs::path folder(const std::string& name) {
    stdfs::path p = projects_.path() / name;
    stdfs::create_directories(p);
    // canonical needs an existing path, hence the creation first. It resolves symlinks in the
    // temporary path, so the tests compare one fixed spelling.
    return stdfs::canonical(p);
  }
  ::qb::testing::TempDir projects_{"api-projects"};
  static std::string path_body(const std::string& path) {
    return json::to_compact(json::Json{{"path", path}});
  }
};

TEST_F(WorkspacesApi, FreshListHoldsTheBuiltInAsDefault) {
  auto [items, default_workspace] = listing(call(workspaces::list_workspaces));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], std::make_tuple(builtin(), true, true));
  EXPECT_EQ(default_workspace, builtin());
}

TEST_F(WorkspacesApi, AddListsADirectoryOnceAndRefusesFiles) {
  const stdfs::path a = folder("a");
  // The second round repeats the same request: it succeeds with the same answer, and the size
  // check below shows that no second entry was made. The trailing slash is gone from the answer
  // and from the stored path.
  for (int round = 0; round < 2; ++round) {
    auto added = call(workspaces::add_workspace, path_body(a.string() + "/"));
    ASSERT_EQ(added.status, 200u) << added.body;
    EXPECT_EQ(added.body, json::to_compact(json::Json{{"added", a.string()}}));
  }
  auto [items, _] = listing(call(workspaces::list_workspaces));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1], std::make_tuple(a.string(), false, false));
  // Just the added folder is stored; the built-in one appears in the listing without an entry in
  // the array.
  EXPECT_EQ(stored_settings()["workspaces"], json::Json::array({a.string()}));

  // A relative path would name a folder below the program's working folder: refused.
  auto relative = call(workspaces::add_workspace, path_body("."));
  EXPECT_EQ(relative.status, 400u);
  EXPECT_EQ(relative.body, "Workspace path must be absolute: .");

  ASSERT_TRUE(fs::write_atomic(a / "file.txt", "x"));
  auto file = call(workspaces::add_workspace, path_body((a / "file.txt").string()));
  EXPECT_EQ(file.status, 400u);
  EXPECT_EQ(file.body, "Path does not exist or is not a directory: " + (a / "file.txt").string());

  // Here the request is good and the stored file is wrong, so the status is 500 and not 400.
  ASSERT_TRUE(fs::write_atomic(settings_file(), R"({"workspaces": "x"})"));
  auto not_array = call(workspaces::add_workspace, path_body(a.string()));
  EXPECT_EQ(not_array.status, 500u);
  EXPECT_EQ(not_array.body, "settings.json workspaces must be an array");
}

TEST_F(WorkspacesApi, CreateMakesAFolderUnderTheDefault) {
  auto created = call(workspaces::create_workspace, R"({"name":"  demo "})");
  ASSERT_EQ(created.status, 200u) << created.body;
  auto doc = json::parse(created.body);
  ASSERT_TRUE(doc.has_value());
  // The spaces around the requested name are trimmed, so the folder is "demo".
  const std::string demo = (stdfs::path(builtin()) / "demo").string();
  EXPECT_EQ((*doc)["workspace"],
            (json::Json{{"path", demo}, {"is_default", false}, {"is_builtin", false}}));
  EXPECT_TRUE(stdfs::is_directory(demo));
  EXPECT_EQ((*doc)["workspaces"].size(), 2u);
  EXPECT_EQ((*doc)["default_workspace"], builtin());

  struct Case {
    std::string name;
    std::string text;
  };
  // A regular file already holds this name, for the last refusal below.
  ASSERT_TRUE(fs::write_atomic(stdfs::path(builtin()) / "plain", "x"));
  const Case refusals[] = {
      {"  ", "Workspace name is required"},
      {"..", "Workspace name must be a single folder name"},
      {"a/b", "Workspace name must be a single folder name"},
      {"a\\\\b", "Workspace name must be a single folder name"},
      {"a\\u0000b", "Workspace name must not contain control characters"},
      {"a\\tb", "Workspace name must not contain control characters"},
      {"plain", "Path exists but is not a directory: " + builtin() + "/plain"},
  };
  for (const auto& c : refusals) {
    auto answer = call(workspaces::create_workspace, R"({"name":")" + c.name + "\"}");
    EXPECT_EQ(answer.status, 400u) << c.name;
    EXPECT_EQ(answer.body, c.text);
  }
}

TEST_F(WorkspacesApi, RemoveOrderAndDefaultEditTheList) {
  // Registering a, b and c in this order sets the starting order that the later checks rely on.
  const stdfs::path a = folder("a"), b = folder("b"), c = folder("c");
  for (const auto& p : {a, b, c})
    ASSERT_EQ(call(workspaces::add_workspace, path_body(p)).status, 200u);

  struct Refusal {
    std::string path;
    unsigned status;
    std::string text;
  };
  // No default configured: the built-in folder is the default.
  const Refusal refusals[] = {
      {builtin(), 400, "Cannot remove the default workspace"},
      {(data() / "never").string(), 404,
       "Workspace is not registered: " + (data() / "never").string()},
  };
  for (const auto& r : refusals) {
    auto answer = call(workspaces::remove_workspace, path_body(r.path));
    EXPECT_EQ(answer.status, r.status);
    EXPECT_EQ(answer.body, r.text);
  }

  // The unknown path and the repeated c add nothing: four entries come back. c moves ahead, and a
  // and b, which the request does not name, follow in their earlier order.
  auto ordered = call(workspaces::order_workspaces,
                      json::to_compact(json::Json{{"paths", {c, "/nowhere", c, builtin()}}}));
  auto [items, _] = listing(ordered);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(std::get<0>(items[1]), c.string());
  EXPECT_EQ(std::get<0>(items[2]), a.string());
  EXPECT_EQ(std::get<0>(items[3]), b.string());

  // Make b the default: it leaves the array and comes first; the built-in stays listed and can
  // no longer be the default.
  auto defaulted = call(workspaces::set_default_workspace, path_body(b));
  auto [after, default_workspace] = listing(defaulted);
  EXPECT_EQ(default_workspace, b.string());
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], std::make_tuple(b.string(), true, false));
  EXPECT_EQ(after[1], std::make_tuple(builtin(), false, true));
  // The array keeps the order c, a from the step above, without b. The listing still has four
  // entries because the default and the built-in are shown beside the array.
  EXPECT_EQ(stored_settings()["workspaces"], json::Json::array({c.string(), a.string()}));
  // The same folder was refused as the default earlier; now that b is the default, the built-in
  // rule is what refuses it.
  auto builtin_removal = call(workspaces::remove_workspace, path_body(builtin()));
  EXPECT_EQ(builtin_removal.status, 400u);
  EXPECT_EQ(builtin_removal.body, "Cannot remove the built-in workspace");

  // Removing a folder that an agent's preference points to clears that preference.
  json::Json doc = stored_settings();
  // Written straight into the settings file on top of the stored document, so the array from the
  // earlier steps is kept.
  doc["launcher"] = {{"agents", {{"codex", {{"workspace", a.string()}}}}}};
  ASSERT_TRUE(fs::write_atomic(settings_file(), json::to_pretty(doc)));
  auto removed = call(workspaces::remove_workspace, path_body(a.string()));
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(removed.body, json::to_compact(json::Json{{"removed", a.string()}}));
  json::Json stored = stored_settings();
  EXPECT_EQ(stored["workspaces"], json::Json::array({c.string()}));
  // Searching the whole dump shows that the path is gone from the preference as well as from the
  // array, wherever it might have stayed.
  EXPECT_EQ(stored.dump().find(a.string()), std::string::npos) << stored.dump();

  // A new default folder is made when missing.
  const stdfs::path fresh = projects_.path() / "fresh";
  auto made = call(workspaces::set_default_workspace, path_body(fresh));
  EXPECT_EQ(made.status, 200u);
  EXPECT_TRUE(stdfs::is_directory(fresh));
}

// The default takes an existing folder, or makes only its last component under an existing
// parent; never a whole tree, never the data folder or anything in it but its workspaces.
TEST_F(WorkspacesApi, DefaultMakesOneFolderAndKeepsOutOfTheDataFolder) {
  const stdfs::path home = folder("home");
  ASSERT_TRUE(fs::write_atomic(home / "file", "x"));
  // The built-in folder must exist as a parent, since the "/inside" case may create only the last
  // component.
  stdfs::create_directories(data() / "workspaces");
  struct Case {
    std::string path;
    unsigned status;
    std::string text;  // of a refusal
  };
  const std::string h = home.string();
  // The first six rows are refusals, each for a different reason or place; the last three succeed
  // and each becomes the default in turn. "/deep/tree/x" lacks its parent, while "/made" lacks
  // only itself and is created.
  const Case cases[] = {
      {h + "/deep/tree/x", 400,
       "Cannot create " + h + "/deep/tree/x: its parent folder does not exist"},
      {data().string(), 400, "Directory cannot be registered as a workspace: " + data().string()},
      {(data() / "profiles-new").string(), 400,
       "Directory cannot be registered as a workspace: " + (data() / "profiles-new").string()},
      {"relative/x", 400, "Workspace path must be absolute: relative/x"},
      {h + std::string("/a\0b", 4), 400, "Workspace path must not contain control characters"},
      {h + "/file", 400, "Path exists but is not a directory: " + h + "/file"},
      {h + "/made", 200, ""},
      {builtin() + "/inside", 200, ""},
      {builtin(), 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = call(workspaces::set_default_workspace, path_body(c.path));
    EXPECT_EQ(answer.status, c.status) << c.path << ": " << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(listing(answer).second, c.path);
    } else {
      EXPECT_EQ(answer.body, c.text);
    }
  }
  // The refused requests must leave nothing on disk. The check for "a" covers the NUL case: a path
  // cut at the NUL would have created that folder.
  EXPECT_FALSE(stdfs::exists(home / "deep"));
  EXPECT_FALSE(stdfs::exists(data() / "profiles-new"));
  EXPECT_FALSE(stdfs::exists(home / "a"));
  EXPECT_TRUE(stdfs::is_directory(home / "made"));
}

TEST_F(WorkspacesApi, BodiesAreDecodedFirst) {
  auto duplicate = call(workspaces::add_workspace, R"({"path":"/a","path":"/a"})");
  EXPECT_EQ(duplicate.status, 422u);
  EXPECT_NE(duplicate.body.find("duplicate field `path`"), std::string::npos);
  // The missing settings file shows that the request was turned down before anything was written.
  EXPECT_FALSE(stdfs::exists(settings_file()));
}

}  // namespace
}  // namespace qb::server::api
