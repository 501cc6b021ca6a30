/*
 * Checks which texts the detection cache accepts, and the exact bytes it writes. The parsing tests
 * feed hand-written JSON straight to the parser; the last test goes through the file system, with
 * the data directory pointed into a temporary folder by an environment variable. The expected
 * texts name the platform "linux", and calls without a platform argument use the build's own, so
 * these expectations hold on a Linux build.
 */
#include "core/agents/detection/detection_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/agents/detection/test_support.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::agents::detection {
namespace {

using qb::testing::read_file;

// Only the required keys; realpath, version and package are left out, which the reader must
// accept.
const char* const kCandidate =
    R"({"path": "/b/codex", "source": "path", "sourceLabel": "PATH", "rank": 0, "isUserDefault": true})";

// `header` lands between the scan time and "agents", so a non-empty one must end with its own
// comma, as in `"unknown": {"a": 1}, `.
std::string file_with(const std::string& agents, const std::string& header = "") {
  return R"({"schemaVersion": 2, "platform": "linux", "scannedAtUnixMs": 5, )" + header +
         R"("agents": )" + agents + "}";
}

TEST(AgentDetectionFile, BrokenOrForeignTextsReadAsNothing) {
  // From the third text on, each one spoils a readable file in one way: a second JSON value after
  // the record, a version on either side of 2, another platform or another letter case, no scan
  // time, a repeated record key, no sourceLabel, a rank below zero, a rank of 4294967296 (one more
  // than 32 unsigned bits hold), a null list where a missing one would do, and a byte that is not
  // UTF-8. That byte sits in the unknown key "x", which is otherwise ignored, so it is the
  // encoding that refuses the text.
  const std::string cases[] = {
      "",
      "null",
      file_with("{}") + " {}",
      R"({"schemaVersion": 1, "platform": "linux", "scannedAtUnixMs": 5, "agents": {}})",
      R"({"schemaVersion": 3, "platform": "linux", "scannedAtUnixMs": 5, "agents": {}})",
      R"({"schemaVersion": 2, "platform": "windows", "scannedAtUnixMs": 5, "agents": {}})",
      R"({"schemaVersion": 2, "platform": "Linux", "scannedAtUnixMs": 5, "agents": {}})",
      R"({"schemaVersion": 2, "platform": "linux", "agents": {}})",
      file_with("{}", R"("platform": "linux", )"),
      file_with(
          R"({"codex": {"candidates": [{"path": "/b/codex", "source": "path", "rank": 0, "isUserDefault": true}]}})"),
      file_with(
          R"({"codex": {"candidates": [{"path": "/b/codex", "source": "path", "sourceLabel": "PATH", "rank": -1, "isUserDefault": true}]}})"),
      file_with(
          R"({"codex": {"candidates": [{"path": "/b/codex", "source": "path", "sourceLabel": "PATH", "rank": 4294967296, "isUserDefault": true}]}})"),
      file_with(R"({"codex": {"candidates": null}})"),
      file_with("{}").replace(0, 1, "{\"x\": \"\xff\", "),
  };
  for (const auto& text : cases) {
    EXPECT_EQ(parse_detection_file(text), std::nullopt) << text;
  }
  // The same header with no agents reads, which shows that the refusals above come from the
  // spoiled part and not from the common frame.
  EXPECT_TRUE(parse_detection_file(file_with("{}")));
  // The text refused above as foreign reads once its platform is asked for.
  EXPECT_TRUE(parse_detection_file(
      R"({"schemaVersion": 2, "platform": "windows", "scannedAtUnixMs": 5, "agents": {}})",
      Platform::Windows));
}

TEST(AgentDetectionFile, LenientPartsOfTheRecordsRead) {
  // White space around the record, unknown keys at the levels of file, agent and candidate, and a
  // null realpath must not stop the read. The agent "codex" comes twice: first with a candidate of
  // rank 7, then with a null default alone.
  auto file = parse_detection_file(
      "\n " +
      file_with(std::string(R"({"claude": {}, "codex": {"candidates": [)") +
                    R"({"path": "/b/codex", "realpath": null, "version": "1.0", "source": "path", )"
                    R"("sourceLabel": "PATH", "rank": 7, "isUserDefault": false, "extra": [1]}],)"
                    R"( "more": 1}, "codex": {"default": null}})",
                R"("unknown": {"a": 1}, )") +
      "\n");
  ASSERT_TRUE(file);
  // An empty object equals a default-built detection: no default, no system selection, no
  // candidates.
  EXPECT_EQ(file->agents.at("claude"), AgentDetection{});
  // A repeated agent id takes the later entry.
  EXPECT_EQ(file->agents.at("codex"), AgentDetection{});

  // The same candidate text serves as list entry and as default, so the two parsed values must
  // compare equal while the keys left out stay empty.
  auto once = parse_detection_file(file_with(std::string(R"({"codex": {"candidates": [)") +
                                             kCandidate + R"(], "default": )" + kCandidate + "}}"));
  ASSERT_TRUE(once);
  const AgentDetection& codex = once->agents.at("codex");
  ASSERT_EQ(codex.candidates.size(), 1u);
  EXPECT_EQ(codex.default_candidate, codex.candidates[0]);
  EXPECT_EQ(codex.system_selected, std::nullopt);
  EXPECT_EQ(codex.candidates[0].realpath, std::nullopt);
}

TEST(AgentDetectionFile, WritesThePrettyFormAndCreatesTheDataDirectory) {
  qb::testing::TempDir tmp("detfile");
  // Neither "not" nor "yet" exists, so the write has to create more than one level.
  const std::filesystem::path data = tmp / "not" / "yet";
  qb::testing::ScopedEnv env("QUILLBAY_DATA_DIR", data.string());

  // The empty realpath shows up below as a missing key, whereas an agent's empty default is
  // written as null.
  AgentCandidate c{"/b/codex", std::nullopt, "codex-cli 0.46.0", "npm_global", "npm global",
                   2001,       false,        "@openai/codex"};
  AgentDetectionFile file;
  file.scanned_at_unix_ms = 1700000000123;
  // Codex goes in before claude, yet the expected text has claude first, because the map orders
  // its keys.
  file.agents["codex"] = AgentDetection{c, c, {c}};
  file.agents["claude"] = AgentDetection{};
  ASSERT_TRUE(write_detection_file(file));

  const std::string candidate =
      "{\n        \"path\": \"/b/codex\",\n        \"version\": \"codex-cli 0.46.0\",\n"
      "        \"source\": \"npm_global\",\n        \"sourceLabel\": \"npm global\",\n"
      "        \"rank\": 2001,\n        \"isUserDefault\": false,\n"
      "        \"package\": \"@openai/codex\"\n      }";
  // Inside the array the candidate sits one level deeper, so each of its line breaks gets two more
  // spaces. The step of 3 passes the break and the two inserted spaces; without it the search
  // would find the same break again and never end.
  std::string listed = candidate;
  for (std::size_t at = 0; (at = listed.find('\n', at)) != std::string::npos; at += 3) {
    listed.insert(at + 1, "  ");
  }
  const std::string expected =
      "{\n  \"schemaVersion\": 2,\n  \"platform\": \"linux\",\n"
      "  \"scannedAtUnixMs\": 1700000000123,\n  \"agents\": {\n"
      "    \"claude\": {\n      \"default\": null,\n      \"systemSelected\": null,\n"
      "      \"candidates\": []\n    },\n"
      "    \"codex\": {\n      \"default\": " +
      candidate + ",\n      \"systemSelected\": " + candidate +
      ",\n      \"candidates\": [\n        " + listed + "\n      ]\n    }\n  }\n}";
  // The comparison is byte for byte, so indentation, key order and the missing final line break
  // all count.
  EXPECT_EQ(read_file(data / "agents.detected.json"), expected);
  EXPECT_EQ(read_detection_file(), file);
  // The first 70 characters reach just past the comma after the scan time, enough to tell the
  // compact form from the pretty one.
  EXPECT_EQ(detection_file_to_json(file).substr(0, 70),
            R"({"schemaVersion":2,"platform":"linux","scannedAtUnixMs":1700000000123,)");

  // A data directory below a regular file cannot be created.
  std::ofstream(tmp / "file") << "x";
  const std::filesystem::path blocked = tmp / "file" / "data";
  env.set("QUILLBAY_DATA_DIR", blocked.string());
  // Creating the folder is the first step of a write, so the error carries that step's message and
  // the system's cause. The read after it meets the same blocked path but gives an empty result.
  auto failed = write_detection_file(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chained(),
            "create detected agents dir " + blocked.string() + ": Not a directory (os error 20)");
  EXPECT_EQ(read_detection_file(), std::nullopt);
}

}  // namespace
}  // namespace qb::agents::detection
