/*
 * Compares the written payloads with literal JSON, which pins key names, key order, escaping and
 * the choice between null and a left-out key. Progress events are tried bare, with a full report
 * and with a sparse one. Each enum value is then run through an event that carries it, and the
 * manifest view is written both empty and filled. A change to a Describe table that alters the
 * output therefore has to be matched here.
 */
#include "core/startkit/payloads.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::startkit {
namespace {

// Gives every member a value other than its default, so a member dropped from the Describe table,
// or written under another key, shows up in the comparison.
StartkitItemReport full_report() {
  StartkitItemReport r;
  r.id = "node";
  r.label = "Node.js";
  r.group = "runtime";
  r.category = "toolchain";
  r.status = StartkitItemStatus::Outdated;
  r.severity = "required";
  r.version = "20.1.0";
  r.latest_version = "22.3.0";
  r.path = "C:\\qb\\node.exe";
  r.message = "line 1\nline \"2\"\x01 – ok";
  r.actions = {"install", "repair"};
  r.manual_command = "npm i -g x";
  r.manual_url = "https://nodejs.org";
  r.secret = true;
  r.settings_key = "startkit.node";
  return r;
}

TEST(StartkitPayloadsTest, ProgressEventsWriteNullsAndLeaveOutTheRunId) {
  StartkitProgressEvent bare;
  bare.id = "git";
  bare.label = "Git";
  bare.status = StartkitItemStatus::Running;
  EXPECT_EQ(to_json_text(bare),
            R"({"id":"git","label":"Git","status":"running","message":null,"report":null})");

  // Starts as a copy of the bare event, so the outer id "git" and status "running" differ from the
  // "node" and "outdated" inside the report, and a mix-up of the two levels would be seen.
  StartkitProgressEvent full = bare;
  full.run_id = "run-1";
  full.message = "ok";
  full.report = full_report();
  EXPECT_EQ(to_json_text(full),
            R"({"runId":"run-1","id":"git","label":"Git","status":"running","message":"ok",)"
            R"("report":{"id":"node","label":"Node.js","group":"runtime","category":"toolchain",)"
            R"("status":"outdated","severity":"required","version":"20.1.0",)"
            R"("latestVersion":"22.3.0","path":"C:\\qb\\node.exe",)"
            R"("message":"line 1\nline \"2\"\u0001 – ok","actions":["install","repair"],)"
            R"("manualCommand":"npm i -g x","manualUrl":"https://nodejs.org","secret":true,)"
            R"("settingsKey":"startkit.node"}})");

  // A report without its optional values: null where the form keeps the key, else left out.
  StartkitItemReport sparse;
  // Only the id is set. Five optionals then appear as null, while latestVersion, manualCommand and
  // manualUrl vanish with their keys; the empty actions list is still written as [].
  sparse.id = "x";
  full.report = sparse;
  full.run_id.reset();
  EXPECT_EQ(to_json_text(full),
            R"({"id":"git","label":"Git","status":"running","message":"ok",)"
            R"("report":{"id":"x","label":"","group":"","category":"","status":"pending",)"
            R"("severity":null,"version":null,"path":null,"message":null,"actions":[],)"
            R"("secret":false,"settingsKey":null}})");
}

TEST(StartkitPayloadsTest, EveryStatusAndRunStateHasItsText) {
  const std::pair<StartkitItemStatus, std::string> statuses[] = {
      {StartkitItemStatus::Pending, "pending"},
      {StartkitItemStatus::Running, "running"},
      {StartkitItemStatus::Ok, "ok"},
      {StartkitItemStatus::Missing, "missing"},
      {StartkitItemStatus::Outdated, "outdated"},
      {StartkitItemStatus::Broken, "broken"},
      {StartkitItemStatus::NeedsConfig, "needs_config"},
      {StartkitItemStatus::Blocked, "blocked"},
      {StartkitItemStatus::Error, "error"},
      {StartkitItemStatus::Skipped, "skipped"},
  };
  for (const auto& [status, text] : statuses) {
    StartkitProgressEvent event;
    event.status = status;
    // The event has no report, so the text holds a single status key. The closing quote is part of
    // the search, so a longer value that merely begins with the expected text would not match.
    EXPECT_NE(to_json_text(event).find(R"("status":")" + text + R"(")"), std::string::npos);
  }
  const std::pair<StartkitRunState, std::string> states[] = {
      {StartkitRunState::Complete, "complete"},
      {StartkitRunState::NeedsInput, "needs_input"},
      {StartkitRunState::Error, "error"},
      {StartkitRunState::Cancelled, "cancelled"},
  };
  for (const auto& [state, text] : states) {
    // Compares the whole object, which also fixes runId before status.
    EXPECT_EQ(to_json_text(StartkitCompleteEvent{"r", state}),
              R"({"runId":"r","status":")" + text + R"("})");
  }
}

TEST(StartkitPayloadsTest, ManifestView) {
  // 4294967295 is the largest 32-bit unsigned value; written through a signed 32-bit type it would
  // come out as -1. The empty map and list must appear as {} and [], not as null.
  StartkitManifestView view{"default", "Quillbay Startkit", 4294967295u, "1.2.0", {}, {}};
  EXPECT_EQ(to_json_text(view), R"({"id":"default","name":"Quillbay Startkit","schema":4294967295,)"
                                R"("version":"1.2.0","sources":{},"items":[]})");

  // "global" is inserted before "cn" on purpose: the map sorts by id, so the expected text has
  // "cn" first whatever the order of insertion.
  view.sources["global"] = {"Global", "https://nodejs.org/dist/index.json",
                            "https://nodejs.org/dist", "https://registry.npmjs.org"};
  view.sources["cn"] = {"中国", "https://m/index.json", "https://m/dist", "https://r"};
  StartkitItemSummary item;
  item.id = "git";
  item.label = "Git";
  item.group = "base";
  item.category = "toolchain";
  item.description = "Version control";
  item.severity = "required";
  item.managed = true;
  // The second item is a copy changed afterwards, so both share label, group and description, and
  // the differences in the expected text come only from the members set below. The list keeps its
  // order, unlike the sources.
  view.items = {item, item};
  view.items[1].id = "key";
  view.items[1].kind = "secret";
  view.items[1].has_repair = true;
  view.items[1].secret = true;
  view.items[1].settings_key = "search.key";
  EXPECT_EQ(
      to_json_text(view),
      R"({"id":"default","name":"Quillbay Startkit","schema":4294967295,"version":"1.2.0",)"
      R"("sources":{"cn":{"label":"中国","node_index":"https://m/index.json",)"
      R"("node_dist":"https://m/dist","npm_registry":"https://r"},)"
      R"("global":{"label":"Global","node_index":"https://nodejs.org/dist/index.json",)"
      R"("node_dist":"https://nodejs.org/dist","npm_registry":"https://registry.npmjs.org"}},)"
      R"("items":[{"id":"git","label":"Git","group":"base","category":"toolchain",)"
      R"("description":"Version control","severity":"required","kind":null,"managed":true,)"
      R"("hasRepair":false,"secret":false,"settingsKey":null},)"
      R"({"id":"key","label":"Git","group":"base","category":"toolchain",)"
      R"("description":"Version control","severity":"required","kind":"secret",)"
      R"("managed":true,"hasRepair":true,"secret":true,"settingsKey":"search.key"}]})");
}

}  // namespace
}  // namespace qb::startkit
