#pragma once

// Test helpers: a temporary data directory plus a work folder outside it, fake agent CLIs written
// as shell scripts, and a runtime to drive the asynchronous calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/agents/detection/detection_file.h"
#include "core/config/settings_test_support.h"
#include "core/rt/runtime.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::agents::detection::testing {

// A CLI that prints `version` on standard output.
inline void write_fake_cli(const std::filesystem::path& path, const std::string& version) {
  qb::testing::write_script(path, "echo '" + version + "'");
}

// A temporary data directory (QUILLBAY_DATA_DIR) and a separate work folder for fake CLIs.
class DetectionTest : public config::testing::TempDataDirTest {
 protected:
  void TearDown() override {
    runtime_.stop();
    TempDataDirTest::TearDown();
  }

  const std::filesystem::path& work() const { return work_.path(); }

  // Caches `path` as the system's choice for `agent` in agents.detected.json.
  static void cache_system(const std::string& agent, const std::string& path) {
    AgentCandidate c;
    c.path = path;
    c.source = "native";
    c.source_label = "Native";
    AgentDetectionFile file;
    file.agents[agent] = {.default_candidate = c, .system_selected = c, .candidates = {c}};
    ASSERT_TRUE(write_detection_file(file).has_value());
  }

  rt::Runtime runtime_;

 private:
  qb::testing::TempDir work_{"detect"};
};

}  // namespace qb::agents::detection::testing
