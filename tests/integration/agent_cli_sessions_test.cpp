// The outside programs that the session listing and the Codex render run: OpenCode's session
// list command when its database is missing, and Codex's built-in model list, both found on the
// child search path. Small shell scripts stand in for the real programs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/launch_sessions/opencode.h"
#include "core/profiles/codex_metadata.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::testing {
namespace {

namespace ls = launch_sessions;
namespace cm = profiles::codex_metadata;

class AgentCliSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test runs in a process of its own, so the child environment is first read here.
    env_.set("HOME", home_.path().string());
    env_.set("QUILLBAY_DATA_DIR", (home_ / "data").string());
    env_.set("PATH", (home_ / "bin").string());
    script("opencode",
           "[ \"$*\" = 'session list --format json' ] || exit 9\n"
           "read -r mode < \"$HOME/mode\"\n"  // builtins only: PATH holds just bin
           "case \"$mode\" in\n"
           "  ok) printf '%s' '[{\"id\":\"o1\",\"directory\":\"/src/other\"},"
           "{\"id\":\"o2\",\"directory\":\"/src/web\",\"title\":\"Web\",\"updated\":17}]' ;;\n"
           "  fail) printf '[]'; exit 3 ;;\n"
           "  garbage) printf 'not json' ;;\n"
           "esac\n");
    script("codex",
           "echo run >> \"$HOME/codex-runs\"\n"
           "[ \"$*\" = 'debug models --bundled' ] || exit 9\n"
           "printf '%s' '{\"models\":[{\"slug\":\"a\"},{\"slug\":\"gpt-5.5\",\"extra\":1}]}'\n");
  }

  void script(const std::string& name, const std::string& body) const {
    home_.script(std::filesystem::path("bin") / name, body);
  }

  TempDir home_{"cli-sessions"};
  ScopedEnv env_;
};

TEST_F(AgentCliSessions, OpenCodeSessionListWithoutDatabase) {
  const std::vector<std::filesystem::path> web{"/src/web"};
  const struct {
    const char* mode;
    std::vector<std::string> ids;
  } cases[] = {{"ok", {"o2"}}, {"fail", {}}, {"garbage", {}}};
  for (const auto& c : cases) {
    write_file(home_ / "mode", std::string(c.mode) + "\n");
    std::vector<std::string> ids;
    for (const auto& e : ls::opencode::sessions_for_workspace(web)) {
      ids.push_back(e.session_id);
      EXPECT_EQ(e.title, "Web");
      EXPECT_EQ(e.updated_at, 17u);
    }
    EXPECT_EQ(ids, c.ids) << c.mode;
  }
}

TEST_F(AgentCliSessions, CodexModelTemplateRunsOnce) {
  const auto& templ = cm::codex_model_template();
  ASSERT_TRUE(templ);
  EXPECT_EQ((*templ)["slug"], "gpt-5.5");
  EXPECT_EQ(&cm::codex_model_template(), &templ);
  const cm::CodexModelEntry entry{std::nullopt, "m", "Acme", {}};
  const auto catalog = cm::model_catalog_json(std::span(&entry, 1));
  ASSERT_TRUE(catalog);
  EXPECT_NE(catalog->find("\"extra\": 1"), std::string::npos);
  EXPECT_EQ(read_file(home_ / "codex-runs"), "run\n");
}

}  // namespace
}  // namespace qb::testing
