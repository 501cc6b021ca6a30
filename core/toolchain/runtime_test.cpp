#include "core/toolchain/runtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config/settings_test_support.h"

namespace qb::toolchain {
namespace {

namespace fs = std::filesystem;

class ConfigToolchainTest : public config::testing::TempDataDirTest {
 protected:
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(ConfigToolchainTest, ManifestFoldersNeedTheExecutable) {
  EXPECT_EQ(git_manifest_path(), root() / "runtime" / "git" / "current.json");
  EXPECT_FALSE(node_manifest().has_value());  // no manifest

  const fs::path install = root() / "runtime" / "node" / "versions" / "v22.1.0";
  write(node_manifest_path(), R"({"version": "v22.1.0", "install_dir": ")" + install.string() +
                                  R"(", "installed_at_unix_ms": 1})");
  EXPECT_FALSE(node_manifest().has_value());  // manifest alone is not enough
  write(install / "bin" / "node", "");
  EXPECT_EQ(node_manifest(), install / "bin");
  EXPECT_FALSE(git_manifest().has_value());

  const fs::path git = root() / "runtime" / "git" / "versions" / "v2";
  write(git_manifest_path(), R"(["v2", ")" + git.string() + R"(", 5])");
  write(git / "bin" / "git", "");
  EXPECT_EQ(git_manifest(), git / "bin");
}

TEST_F(ConfigToolchainTest, InvalidManifestsReadAsNothing) {
  const fs::path path = root() / "m.json";
  for (const char* text :
       {"", "not json", "{}", R"({"version": "v", "install_dir": "/x"})",
        R"({"version": "v", "install_dir": "/x", "installed_at_unix_ms": -1})",
        R"({"version": 1, "install_dir": "/x", "installed_at_unix_ms": 1})", R"(["v", "/x"])"}) {
    write(path, text);
    EXPECT_FALSE(read_manifest(path).has_value()) << text;
  }
  write(path, R"({"version": "v", "install_dir": "/x", "installed_at_unix_ms": 7, "extra": 0})");
  auto manifest = read_manifest(path);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->install_dir, "/x");
  EXPECT_EQ(manifest->installed_at_unix_ms, 7u);
}

}  // namespace
}  // namespace qb::toolchain
