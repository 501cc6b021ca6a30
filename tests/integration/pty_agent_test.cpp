// Test label: concurrent

// A terminal session of an agent tool runs the executable that agent detection selects.

#include <gtest/gtest.h>

#include <string>

#include "core/agents/detection/launch_command.h"
#include "core/config/settings_test_support.h"
#include "core/pty/pty_test_support.h"
#include "core/pty/runtime.h"
#include "core/testing/files.h"

namespace qb::pty::runtime {
namespace {

const AgentCommandResolver kResolve = agents::detection::resolve_with_runtime_mode;

class PtyAgentSession : public config::testing::TempDataDirTest {
 protected:
  pty::testing::ShellEnv shell_;
};

TEST_F(PtyAgentSession, StartsTheSelectedExecutable) {
  rt::Runtime rt;
  // The user's preferred executable, at a path that needs quoting, replaces the catalog's
  // program; the catalog's arguments follow it.
  const auto exe = root() / "my tools" / "claude";
  qb::testing::write_script(exe, "echo \"fake claude: $*\"");
  write_settings(R"({"launcher": {"agents": {"claude": {"executable": {"path": ")" + exe.string() +
                 R"("}}}}})");
  config::clear_settings_cache();
  auto p =
      pty::testing::start(rt, {PtyTool::Claude, root().string(), {}, {}, {}, {}, {}, kResolve});
  ASSERT_TRUE(p) << p.error().chained();
  std::string seen;
  EXPECT_EQ(pty::testing::within(rt, pty::testing::read_until(p->out, "\x01never", seen)), false);
  EXPECT_NE(seen.find("fake claude: code --permission-mode acceptEdits"), std::string::npos)
      << seen;

  // Managed mode with nothing selected: the session shows why and exits with 127.
  write_settings(R"({"startkit": {"toolchain_mode": "managed"}})");
  config::clear_settings_cache();
  auto refused = pty::testing::start(rt, {PtyTool::Gemini, {}, {}, {}, {}, {}, {}, kResolve});
  ASSERT_TRUE(refused) << refused.error().chained();
  seen.clear();
  EXPECT_EQ(pty::testing::within(rt, pty::testing::read_until(refused->out, "\x01never", seen)),
            false);
  EXPECT_NE(seen.find(agents::detection::not_installed_error("gemini")), std::string::npos) << seen;
  std::optional<PtyRunState> last;
  while (auto ev = pty::testing::within(rt, refused->events.recv())) {
    if (!*ev) break;
    last = **ev;
  }
  EXPECT_EQ(last, PtyRunState::exited(PtyTool::Gemini, 127));
}

}  // namespace
}  // namespace qb::pty::runtime
