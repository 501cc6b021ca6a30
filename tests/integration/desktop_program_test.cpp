// The built quillbay_desktop as a user starts it: one program per data folder (a second start
// focuses the first and leaves auth.json as it was), a failed configuration migration, and the
// window's endpoints under /qb/ui/ that answer while the daemon waits for onboarding.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <regex>

#include "core/http/client.h"
#include "core/json/json.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"
#include "tests/integration/data_logs.h"
#include "tests/integration/process_util.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;

// The program with its standard error joined to its standard output.
Child start_program(const std::filesystem::path& data, std::vector<std::string> extra = {},
                    const std::string& program = QB_DESKTOP_PROGRAM) {
  ScopedEnv env{"QUILLBAY_DATA_DIR", data.string()};
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", program};
  for (auto& a : extra) argv.push_back(std::move(a));
  return Child(argv);
}

// The lines up to the address line; the address (empty when none came).
std::string read_address(Child& child, std::vector<std::string>* lines = nullptr) {
  static const std::regex kAddress(R"(http://127\.0\.0\.1:[0-9]+/qb/[a-z]*)");
  while (auto line = child.read_line(30s)) {
    if (lines != nullptr) lines->push_back(*line);
    std::smatch m;
    if (std::regex_search(*line, m, kAddress)) return m.str(0);
  }
  return {};
}

int stop(Child& child) {
  ::kill(child.pid(), SIGTERM);
  if (!ended_within(child.pid(), 30s)) child.kill_hard();
  const int status = child.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DesktopProgram, ASecondStartFocusesTheFirstAndLeavesAuthJsonAlone) {
  TempDir data{"desktop-two"};
  write_file(data.path() / "settings.json", R"({"onboarded":true})");
  Child first = start_program(data.path(), {"--headless", "--port", "0"});
  ASSERT_FALSE(read_address(first).empty());
  const std::string auth_before = read_file(data.path() / "auth.json");
  ASSERT_FALSE(auth_before.empty());
  EXPECT_EQ(mode_of(data.path() / "desktop.sock") & 0777, 0600u);

  Child second = start_program(data.path(), {"--headless", "--port", "0"});
  ASSERT_TRUE(ended_within(second.pid(), 30s));
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(data.path() / "auth.json"), auth_before);
  EXPECT_TRUE(eventually([&] {
    return logged(data.path(), "Another instance tried to start, focusing existing window");
  }));
  EXPECT_EQ(stop(first), 0);
  // The next start is a first start again.
  Child third = start_program(data.path(), {"--headless", "--port", "0"});
  EXPECT_FALSE(read_address(third).empty());
  EXPECT_NE(read_file(data.path() / "auth.json"), auth_before);
  EXPECT_EQ(stop(third), 0);
}

TEST(DesktopProgram, AFailedMigrationEndsWithStatusZeroBeforeAnyWrite) {
  TempDir data{"desktop-migration"};
  // The migration cannot take its lock: a folder stands where its lock file goes.
  std::filesystem::create_directories(data.path() / "migration.lock" / "x");
  Child program = start_program(data.path(), {"--headless", "--port", "0"});
  std::vector<std::string> lines;
  while (auto line = program.read_line(30s)) lines.push_back(*line);
  ASSERT_TRUE(ended_within(program.pid(), 30s));
  const int status = program.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(
      lines.back().starts_with("Quillbay configuration migration failed: lock migrations in "))
      << lines.back();
  EXPECT_FALSE(std::filesystem::exists(data.path() / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "settings.json"));
  EXPECT_TRUE(logged(data.path(), "configuration migration failed"));
}

class DesktopEndpoints : public ::testing::Test {
 protected:
  http::Response send(http::Method method, const std::string& path, std::string body = {},
                      http::Headers headers = {}) {
    http::Request request;
    request.method = method;
    request.url = base_ + path;
    request.body = std::move(body);
    request.headers = std::move(headers);
    auto response = runtime_.block_on(http::Client{}.request(std::move(request)));
    EXPECT_TRUE(response.has_value()) << path;
    return response.value_or(http::Response{});
  }
  http::Response command(const std::string& name, std::string body = {}) {
    return send(http::Method::Post, "ui/" + name, std::move(body),
                {{"Authorization", "Bearer " + token_}});
  }

  rt::Runtime runtime_;
  std::string base_;
  std::string token_;
};

TEST_F(DesktopEndpoints, TheWindowsCommandsAnswerWhileTheDaemonWaitsForOnboarding) {
  TempDir data{"desktop-endpoints"};
  // The wizard is a page of the web UI built into the program, so the program waits for
  // onboarding.
  Child program = start_program(data.path(), {"--headless", "--port", "0"});
  const std::string address = read_address(program);
  ASSERT_TRUE(address.ends_with("/qb/onboarding")) << address;
  // Standard output is a pipe here: the address carries no token.
  EXPECT_EQ(address.find("token"), std::string::npos);
  base_ = address.substr(0, address.size() - std::string("onboarding").size());
  const auto auth = json::Json::parse(read_file(data.path() / "auth.json"));
  token_ = auth["token"].get<std::string>();

  // The daemon waits: its routes answer 503, the window's commands and the UI's pages answer.
  EXPECT_EQ(send(http::Method::Get, "api/service/health").status, 503);
  const auto wizard = send(http::Method::Get, "onboarding");
  EXPECT_EQ(wizard.status, 200);
  EXPECT_NE(wizard.body.find("<div id=\"root\">"), std::string::npos);
  EXPECT_EQ(send(http::Method::Post, "ui/get_app_info").status, 401);
  EXPECT_EQ(send(http::Method::Post, "ui/get_app_info", {}, {{"Authorization", "Bearer x"}}).status,
            401);
  EXPECT_EQ(send(http::Method::Post, "ui/get_app_info", {},
                 {{"Authorization", "Bearer " + token_}, {"X-Forwarded-For", "203.0.113.9"}})
                .status,
            403);
  const auto info = command("get_app_info");
  ASSERT_EQ(info.status, 200);
  const auto info_body = json::Json::parse(info.body);
  EXPECT_EQ(info_body["ok"]["os"], "linux");
  EXPECT_FALSE(info_body["ok"]["arch"].get<std::string>().empty());
  const auto unknown = command("list_agent");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"command list_agent not found"})");
  const auto bad = command("set_ui_locale", R"({"locale":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::Json::parse(bad.body)["error"],
            "invalid args `locale` for command `set_ui_locale`: expected a string");
  const auto refused = command("open_external_url", R"({"url":"file:///etc/passwd"})");
  EXPECT_EQ(refused.body, R"({"error":"refused to open non-http URL: file:///etc/passwd"})");

  // Onboarding ends: the daemon starts on the same listener.
  EXPECT_EQ(command("finish_onboarding").body, R"({"ok":null})");
  EXPECT_TRUE(
      eventually([&] { return send(http::Method::Get, "api/service/health").status == 200; }, 30s));
  // A restart answers on the window's endpoint, which stays through the daemon's stop.
  EXPECT_EQ(command("restart_services").body, R"({"ok":null})");
  EXPECT_EQ(send(http::Method::Get, "api/service/health").status, 200);
  EXPECT_EQ(stop(program), 0);
  EXPECT_TRUE(no_process_with_env("QUILLBAY_DATA_DIR=" + data.path().string(), 10s));
}

}  // namespace
}  // namespace qb::testing
