/*
 * Tests the event fold, the reading of single lines and the log file round trip. The table tests
 * run event lists through project_events and compare either the resulting projection or the first
 * refusal's message, without touching a file. The fixture tests write the log in a state
 * directory, partly through append_event and partly as raw text, and load it again with a new
 * store. Event helpers fill the fields that do not matter with fixed values, so a case shows just
 * the id, directory and time.
 */
#include "core/workspace/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/rt/runtime.h"
#include "core/testing/store_file_test.h"

namespace qb::workspace {
namespace {

namespace stdfs = std::filesystem;

// The name is derived from the id and the time defaults to T1. Times are plain strings that the
// fold copies without parsing, so short marks will do.
WorkspaceEvent registered(const std::string& id, const std::string& cwd,
                          const std::string& at = "T1") {
  WorkspaceEvent::Registered e;
  e.schema_version = 1;
  e.event_id = "e";
  e.occurred_at = at;
  e.workspace_id = WorkspaceId(id);
  e.cwd = cwd;
  e.name = "n-" + id;
  e.is_general = false;
  return {e};
}
WorkspaceEvent archived(const std::string& id, const std::string& at) {
  WorkspaceEvent::Archived e;
  e.schema_version = 1;
  e.event_id = "e";
  e.occurred_at = at;
  e.workspace_id = WorkspaceId(id);
  return {e};
}

// Lists the index as directory=id in key order, so one comparison checks which directories are
// held and by whom.
std::vector<std::string> cwd_index(const WorkspaceProjection& p) {
  std::vector<std::string> out;
  for (const auto& [cwd, id] : p.cwd_index) out.push_back(cwd.string() + "=" + id.as_str());
  return out;
}

// Event sequences and the projection they give, or the first refusal.
TEST(WorkspaceStoreTest, ProjectionTable) {
  using Check = std::function<void(const WorkspaceProjection&)>;
  // A case with an empty error must supply check, since calling an empty std::function throws; a
  // refusal case leaves it out.
  struct Case {
    const char* name;
    std::vector<WorkspaceEvent> events;
    std::string error;  // empty: the fold succeeds and `check` runs
    Check check = {};
  };
  // The duplicate messages quote the second event's path as it was written, because the index
  // compares paths without rewriting them; only a verbatim prefix is removed first. C:Work/app is
  // a third directory beside C:/Work/app and C:/work/app because it has no root after the drive.
  const std::vector<Case> cases = {
      {"workspaces listed in byte order of their ids",
       {registered("w2", "/b"), registered("W9", "/c"), registered("w1", "/a")},
       "",
       [](const WorkspaceProjection& p) {
         // W is byte 57 and w is 77, so W9 comes before w1 although its digit is higher.
         std::vector<std::string> ids;
         for (const auto& [id, w] : p.workspaces) ids.push_back(id.as_str());
         EXPECT_EQ(ids, (std::vector<std::string>{"W9", "w1", "w2"}));
       }},
      {"an id is taken even after its workspace was archived",
       {registered("w1", "/a"), archived("w1", "T2"), registered("w1", "/b")},
       "workspace id w1 is already registered"},
      {"the id is checked before the directory",
       {registered("w1", "/a"), registered("w1", "/a")},
       "workspace id w1 is already registered"},
      {"drive letter case, repeated and trailing separators do not make another directory",
       {registered("w1", "C:/Work/app"), registered("w2", "c:/Work//app/")},
       "cwd c:/Work//app/ is already bound to workspace w1"},
      {"backslashes and . components do not either",
       {registered("w1", "C:/Work/app"), registered("w2", "C:\\Work\\.\\app")},
       "cwd C:\\Work\\.\\app is already bound to workspace w1"},
      {"POSIX directories with a trailing slash",
       {registered("w1", "/home/u/app"), registered("w2", "/home/u/app/")},
       "cwd /home/u/app/ is already bound to workspace w1"},
      {"the case of other components matters",
       {registered("w1", "C:/Work/app"), registered("w2", "C:/work/app"),
        registered("w3", "C:Work/app")},
       "",
       [](const WorkspaceProjection& p) { EXPECT_EQ(p.cwd_index.size(), 3u); }},
      {"a verbatim prefix is dropped before the check",
       {registered("w1", "\\\\?\\C:/Work/app"), registered("w2", "C:/Work/app")},
       "cwd C:/Work/app is already bound to workspace w1"},
      {"verbatim prefixes normalised",
       {registered("w1", "\\\\?\\UNC\\srv/share/x"), registered("w2", "\\\\?\\unc\\y")},
       "",
       [](const WorkspaceProjection& p) {
         EXPECT_EQ(p.workspaces.at(WorkspaceId("w1")).cwd, "\\\\srv/share/x");
         EXPECT_EQ(p.workspaces.at(WorkspaceId("w2")).cwd, "unc\\y");
       }},
      {"an archived workspace frees its directory and keeps the rest",
       {registered("w1", "/a", "T1"), archived("w1", "T2"), registered("w2", "/a", "T3")},
       "",
       [](const WorkspaceProjection& p) {
         // w1 keeps its own cwd in its record while the index gives /a to w2, so the record alone
         // does not tell who holds a directory.
         const Workspace& w1 = p.workspaces.at(WorkspaceId("w1"));
         EXPECT_TRUE(w1.archived);
         EXPECT_EQ(w1.cwd, "/a");
         EXPECT_EQ(w1.created_at, "T1");
         EXPECT_EQ(w1.updated_at, "T2");
         EXPECT_EQ(cwd_index(p), std::vector<std::string>{"/a=w2"});
       }},
      {"archiving again leaves the directory of the workspace registered there since",
       {registered("w1", "/a"), archived("w1", "T2"), registered("w2", "/a"), archived("w1", "T4")},
       "",
       [](const WorkspaceProjection& p) {
         // The second archive still updates the time to T4, but the entry for /a now names w2 and
         // so is not erased.
         EXPECT_EQ(p.workspaces.at(WorkspaceId("w1")).updated_at, "T4");
         EXPECT_EQ(cwd_index(p), std::vector<std::string>{"/a=w2"});
       }},
      {"archiving a workspace registered only later",
       {archived("w1", "T1"), registered("w1", "/a")},
       "workspace w1 does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = store::project_events(c.events);
    // The message is compared in full, which also tells which check refused the event when two
    // could have.
    if (!c.error.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message();
    c.check(*p);
  }
}

// One event for each kind of refusal: /a/ is the same index key as /a, w1 is taken although /c is
// free, and w9 was never registered.
TEST(WorkspaceStoreTest, RefusedEventLeavesTheProjectionAsItWas) {
  auto base = store::project_events({registered("w1", "/a"), registered("w2", "/b")});
  ASSERT_TRUE(base.has_value());
  for (const auto& event : {registered("w3", "/a/"), registered("w1", "/c"), archived("w9", "T")}) {
    // A fresh copy for each event, so a change made by one refusal cannot hide or cause a failure
    // in the next.
    WorkspaceProjection p = *base;
    EXPECT_FALSE(store::apply_event(p, event).has_value());
    EXPECT_EQ(p, *base);
  }
}

// Covers both shapes a line may take: an object with named fields, and an array with the tag first
// and the fields in fixed order after it.
TEST(WorkspaceStoreTest, LineReadingRefusals) {
  // Left without its closing brace and without cwd and is_general, so that each case can finish
  // the object in its own way.
  const std::string head =
      R"({"event":"registered","schema_version":1,"event_id":"e","occurred_at":"t","workspace_id":"w","name":"n")";
  struct Case {
    std::string text;
    std::string message;
  };
  // The tag is not counted in the array lengths: archived takes 4 values after it and gets 5 here,
  // registered takes 7 and gets 6.
  const std::vector<Case> cases = {
      {head + R"(,"cwd":"/a"})", "missing field `is_general`"},
      {head + R"(,"cwd":"/a","is_general":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {head + R"(,"cwd":5,"is_general":false})", "invalid type: integer `5`, expected path string"},
      {head + R"(,"cwd":"/a","is_general":null})", "invalid type: null, expected a boolean"},
      {R"(["archived",1,"e","t","w","extra"])",
       "invalid length 5, expected 4 elements in sequence"},
      {R"(["registered",1,"e","t","w","/a","n"])",
       "invalid length 6, expected struct variant WorkspaceEvent::Registered with 7 elements"},
  };
  for (const auto& c : cases) {
    auto event = parse_workspace_event_line(c.text);
    ASSERT_FALSE(event.has_value()) << c.text;
    EXPECT_EQ(event.error().message(), c.message);
  }
  // These messages end with a position, so only the text up to the column number is compared.
  // Registered with a capital is refused because tags match by case.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"event":"Registered"})",
            "unknown variant `Registered`, expected `registered` or `archived`"},
           {"null", "invalid type: null, expected internally tagged enum WorkspaceEvent"}}) {
    auto event = parse_workspace_event_line(text);
    ASSERT_FALSE(event.has_value());
    EXPECT_TRUE(event.error().message().starts_with(message + " at line 1 column "))
        << event.error().message();
  }
  // Keys of the other variant are skipped.
  auto extra = parse_workspace_event_line(
      R"({"event":"archived","schema_version":1,"event_id":"e","occurred_at":"t","workspace_id":"w","cwd":"/a","name":"n"})");
  // The archived line also carries cwd and name, which only a registration uses; they must not
  // make it fail.
  ASSERT_TRUE(extra.has_value()) << extra.error().message();
  EXPECT_TRUE(std::holds_alternative<WorkspaceEvent::Archived>(extra->kind));
}

class WorkspaceStoreFileTest : public qb::testing::StoreFileTest {
 protected:
  WorkspaceStoreFileTest() : StoreFileTest("state/workspaces.jsonl") {}

  // Builds a new store for each call, so the result comes from the file and not from a projection
  // that an earlier store has already folded.
  std::expected<WorkspaceProjection, WorkspaceLoadError> load() {
    return runtime_.block_on(store::load_projection(WorkspaceStore(path_)));
  }
};

TEST_F(WorkspaceStoreFileTest, AppendsAndReplaysTheLog) {
  // A log that does not exist loads as an empty projection, and loading must not create its
  // directory; the append below is what brings it into being.
  auto empty = load();
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->workspaces.empty());
  EXPECT_FALSE(stdfs::exists(path_.parent_path()));

  WorkspaceStore store(path_);
  auto event = WorkspaceEvent::registered(WorkspaceId("w2"), "/b", "B", true);
  auto appended = runtime_.block_on(store::append_event(store, event));
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  // An append writes the serialized event and one line feed, nothing else.
  EXPECT_EQ(contents(), *event.serialize() + "\n");

  // Blank lines, CR LF and a last line without line feed.
  put(contents() + "\n\n\r\n" + *registered("w1", "/a").serialize() + "\r\n" +
      *archived("w1", "T9").serialize());
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The log holds three events but two workspaces, as the archive only changes w1.
  ASSERT_EQ(loaded->workspaces.size(), 2u);
  EXPECT_TRUE(loaded->workspaces.at(WorkspaceId("w1")).archived);
  EXPECT_TRUE(loaded->workspaces.at(WorkspaceId("w2")).is_general);
}

TEST_F(WorkspaceStoreFileTest, LoadFailsOnTheFirstBadLineOrRefusedEvent) {
  const std::string a = *registered("w1", "/a").serialize() + "\n";
  put(a + "\n{\"event\":\"registered\"}\n" + a);
  auto bad_line = load();
  ASSERT_FALSE(bad_line.has_value());
  EXPECT_EQ(bad_line.error().message(), "failed to parse jsonl event at " + path_.string() +
                                            ":3: missing field `schema_version`");

  // Both lines parse, so this failure comes from the fold; its message carries neither path nor
  // line number.
  put(a + a);
  auto refused = load();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "workspace id w1 is already registered");
}

// JSON text has to be valid UTF-8, so a path with the byte FF cannot be written. Serialization
// must fail before anything reaches the file, which is why the contents are compared with those
// from before.
TEST_F(WorkspaceStoreFileTest, UnwritableCwdFailsTheAppendAndLeavesTheLog) {
  put(*registered("w1", "/a").serialize() + "\n");
  const std::string before = contents();
  auto event = WorkspaceEvent::registered(WorkspaceId("w2"), std::string("/bad\xFF"), "B", false);
  auto appended = runtime_.block_on(store::append_event(WorkspaceStore(path_), event));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message(),
            "failed to serialize jsonl event: path contains invalid UTF-8 characters");
  EXPECT_EQ(contents(), before);
}

}  // namespace
}  // namespace qb::workspace
