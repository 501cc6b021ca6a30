// The built quillbay_desktop on the first roads of a new user, on a fresh data folder: a launch
// from the window runs the real qb_launch that the build puts beside the program, which opens
// the agent in a terminal (a fake one on PATH that records what it runs); a preview's page on the
// preview origin is the web UI built into the program; the console says each thing once, with
// colours on a terminal only, and the log file holds no colour codes.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

#include "core/http/client.h"
#include "core/json/json.h"
#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"
#include "tests/integration/process_util.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class DesktopRun : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(data_ / "settings.json", R"({"onboarded":true})");
    stdfs::permissions(run_, stdfs::perms::owner_all, stdfs::perm_options::replace);
    env_.set("QUILLBAY_DATA_DIR", data_.string());
    env_.set("XDG_RUNTIME_DIR", run_.string());
    env_.set("QUILLBAY_QB_LAUNCH_BIN", std::nullopt);
    env_.set("QUILLBAY_QB_TUI_BIN", std::nullopt);
    env_.set("NO_COLOR", std::nullopt);
  }
  void TearDown() override {
    if (program_) stop();
  }

  // Starts the program headless on a free port (standard error joined to standard output, which
  // is a pipe) and reads its output up to the address line; the base address and the tokens.
  void start(const std::string& command = "exec \"$0\" --headless --port 0 2>&1") {
    program_.emplace(std::vector<std::string>{"/bin/sh", "-c", command, QB_DESKTOP_PROGRAM});
    static const std::regex kAddress(R"(running at (http://127\.0\.0\.1:[0-9]+/qb/))");
    while (auto line = program_->read_line(60s)) {
      printed_.push_back(*line);
      std::smatch m;
      if (std::regex_search(*line, m, kAddress)) {
        base_ = m[1].str();
        break;
      }
    }
    ASSERT_FALSE(base_.empty()) << joined();
    const auto auth = json::Json::parse(read_file(data_ / "auth.json"));
    token_ = auth["token"].get<std::string>();
    mcp_token_ = auth["mcp_token"].get<std::string>();
  }
  // Stops the program with SIGTERM and reads the rest of its output.
  int stop() {
    ::kill(program_->pid(), SIGTERM);
    while (auto line = program_->read_line(30s)) printed_.push_back(*line);
    if (!ended_within(program_->pid(), 30s)) program_->kill_hard();
    const int status = program_->wait();
    program_.reset();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string joined() const {
    std::string out;
    for (const auto& line : printed_) out += line + "\n";
    return out;
  }
  // The port of the printed line "[Quillbay] <what>: http://127.0.0.1:<port>/".
  std::string printed_port(const std::string& what) const {
    const std::regex line("\\[Quillbay\\] " + what + R"(: http://127\.0\.0\.1:([0-9]+)/)");
    for (const auto& text : printed_) {
      std::smatch m;
      if (std::regex_search(text, m, line)) return m[1].str();
    }
    return {};
  }

  http::Response send(http::Method method, const std::string& url, std::string body = {},
                      http::Headers headers = {}) {
    http::Options options;
    options.redirects.max = 0;
    http::Request request;
    request.method = method;
    request.url = url;
    request.body = std::move(body);
    request.headers = std::move(headers);
    auto response = runtime_.block_on(http::Client{options}.request(std::move(request)));
    EXPECT_TRUE(response.has_value()) << url;
    return response.value_or(http::Response{});
  }
  // A tool call on the MCP endpoint, as an agent makes it; the text of its result.
  std::string call_tool(const std::string& name, json::Json arguments) {
    json::Json call = json::Json::object();
    call["jsonrpc"] = "2.0";
    call["id"] = 1;
    call["method"] = "tools/call";
    call["params"] = json::Json::object();
    call["params"]["name"] = name;
    call["params"]["arguments"] = std::move(arguments);
    const auto answer =
        send(http::Method::Post, base_ + "mcp?token=" + mcp_token_, call.dump(),
             {{"Content-Type", "application/json"}, {"Accept", "application/json"}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto parsed = json::parse(answer.body);
    if (!parsed) return answer.body;
    const auto& result = (*parsed)["result"];
    if (!result.is_object() || result.value("isError", false)) return answer.body;
    return result["content"][0]["text"].get<std::string>();
  }

  TempDir tmp_{"desktop-run"};
  stdfs::path data_ = tmp_.dir("data");
  stdfs::path run_ = tmp_.dir("run");
  ScopedEnv env_;
  rt::Runtime runtime_;
  std::optional<Child> program_;
  std::vector<std::string> printed_;
  std::string base_;
  std::string token_;
  std::string mcp_token_;
};

TEST_F(DesktopRun, AWindowLaunchRunsTheQbLaunchBesideTheProgramInATerminal) {
  // The build puts the launcher beside the program; nothing names it.
  ASSERT_TRUE(stdfs::is_regular_file(stdfs::path(QB_DESKTOP_PROGRAM).parent_path() / "qb_launch"));
  const stdfs::path bin = tmp_.dir("bin");
  const stdfs::path rec = tmp_.dir("rec");
  // The first terminal program the launcher tries: records how it was started, then runs the
  // launch script (its last argument) as a terminal would.
  write_script(bin / "xdg-terminal-exec", "rec='" + rec.string() +
                                              "'\n"
                                              "printf '%s\\n' \"$@\" > \"$rec/term.argv\"\n"
                                              "eval \"script=\\${$#}\"\n"
                                              "sh \"$script\" </dev/null > \"$rec/term.out\" 2>&1\n"
                                              "touch \"$rec/done\"");
  // The agent: records its arguments and working folder.
  write_script(bin / "codex", "printf '%s\\n' \"$@\" > '" + (rec / "agent.args").string() +
                                  "'\npwd > '" + (rec / "agent.cwd").string() + "'");
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  ASSERT_NO_FATAL_FAILURE(start());

  const auto launched = send(http::Method::Post, base_ + "ui/profiles_launch_direct",
                             R"({"agentId":"codex"})", {{"Authorization", "Bearer " + token_}});
  EXPECT_EQ(launched.status, 200);
  ASSERT_EQ(launched.body, R"({"ok":null})");
  ASSERT_TRUE(eventually([&] { return stdfs::exists(rec / "done"); }, 60s)) << launched.body << "\n"
                                                                            << joined();
  // The terminal ran the launcher's script, which started the agent in its workspace.
  const auto argv = read_lines(rec / "term.argv");
  ASSERT_FALSE(argv.empty());
  EXPECT_TRUE(argv.back().starts_with((run_ / "quillbay" / "launch" / "scripts").string()))
      << argv.back();
  EXPECT_TRUE(stdfs::exists(rec / "agent.args")) << read_file(rec / "term.out");
  EXPECT_EQ(read_file(rec / "agent.cwd"), stdfs::canonical(data_ / "workspaces").string() + "\n");
  EXPECT_EQ(stop(), 0);
}

TEST_F(DesktopRun, APreviewsPageIsTheWebUiBuiltIntoTheProgram) {
  const stdfs::path project = tmp_.dir("project");
  write_file(project / "README.md", "# Notes\n");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(call_tool("qb_mcp_register_workspace", {{"cwd", project.string()}}),
            "Workspace " + project.string() + " registered successfully.");
  const std::string ready =
      call_tool("qb_mcp_preview", {{"file", "README.md"}, {"cwd", project.string()}});
  std::smatch owner;
  ASSERT_TRUE(std::regex_search(
      ready, owner,
      std::regex(R"(Local owner: `(http://127\.0\.0\.1:[0-9]+/qb/)preview/u/([^`]+)`)")))
      << ready;
  const std::string pages = owner[1].str();
  const std::string slug = owner[2].str();
  EXPECT_EQ(pages, "http://127.0.0.1:" + printed_port("Preview pages") + "/qb/");

  // The owner's browser trades a one-time ticket for its cookie, then opens the page.
  const auto issued = send(http::Method::Post, base_ + "api/preview/tickets", {},
                           {{"Authorization", "Bearer " + token_}});
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string ticket = json::Json::parse(issued.body)["ticket"];
  const auto traded = send(http::Method::Get, pages + "preview/u/" + slug + "?ticket=" + ticket);
  ASSERT_EQ(traded.status, 302) << traded.body;
  const auto cookie = http::find_header(traded.headers, "set-cookie");
  ASSERT_TRUE(cookie);
  const std::string owner_cookie(cookie->substr(0, cookie->find(';')));
  const auto page =
      send(http::Method::Get, pages + "preview/u/" + slug, {}, {{"Cookie", owner_cookie}});
  ASSERT_EQ(page.status, 200) << page.body;
  // The UI's index page (the one the daemon's own origin serves), whose script loads from the
  // preview origin as well.
  const auto index = send(http::Method::Get, base_);
  ASSERT_EQ(index.status, 200);
  std::smatch script;
  ASSERT_TRUE(
      std::regex_search(index.body, script, std::regex(R"re(src="/qb/(assets/[^"]+\.js)")re")))
      << index.body;
  EXPECT_NE(page.body.find(script[0].str()), std::string::npos) << page.body;
  const auto asset = send(http::Method::Get, pages + script[1].str());
  EXPECT_EQ(asset.status, 200);
  EXPECT_FALSE(asset.body.empty());
  // The start-up line names what serves the pages, and nothing says the UI is missing.
  EXPECT_NE(joined().find("serving from the web UI built into the program"), std::string::npos)
      << joined();
  EXPECT_EQ(joined().find("Web dist not found"), std::string::npos) << joined();
  EXPECT_EQ(stop(), 0);
}

// The text of a log line after its time stamp, level and target; none for a plain line.
std::optional<std::string> logged_message(const std::string& line) {
  static const std::regex kLogLine(R"(^\[[0-9T:.Z-]+\] \[[a-z]+\] [a-z_:]+: (.*)$)");
  std::smatch m;
  if (std::regex_match(line, m, kLogLine)) return m[1].str();
  return std::nullopt;
}

TEST_F(DesktopRun, TheConsoleSaysEachThingOnceAndOnlyATerminalGetsColours) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(stop(), 0);
  // Each event is one line: no plain line comes again as a log line.
  std::set<std::string> logged;
  for (const auto& line : printed_) {
    if (auto message = logged_message(line)) logged.insert(*message);
  }
  for (const auto& line : printed_) {
    if (!logged_message(line)) {
      EXPECT_FALSE(logged.contains(line)) << line << "\n" << joined();
    }
  }
  EXPECT_EQ(std::count_if(printed_.begin(), printed_.end(),
                          [](const std::string& line) {
                            return line.find("Preview pages: ") != std::string::npos;
                          }),
            1)
      << joined();
  // A pipe gets no colour codes, nor does the log file.
  EXPECT_EQ(joined().find('\x1b'), std::string::npos) << joined();
  std::string logs;
  for (const auto& entry : stdfs::directory_iterator(data_ / "logs" / "runtime"))
    logs += read_file(entry.path());
  EXPECT_NE(logs.find("Daemon stopped before exit"), std::string::npos) << logs;
  EXPECT_EQ(logs.find('\x1b'), std::string::npos) << logs;

  // On a terminal the log lines are coloured (unless NO_COLOR says otherwise). `script` gives
  // the program one; its pid goes to a file so that the test can stop it.
  const stdfs::path pid_file = tmp_ / "pid";
  printed_.clear();
  base_.clear();
  ASSERT_NO_FATAL_FAILURE(
      start("exec script -qfec \"\\\"$0\\\" --headless --port 0 & echo \\$! > '" +
            pid_file.string() + "'; wait\" /dev/null"));
  pid_t pid = 0;
  ASSERT_TRUE(eventually([&] {
    const std::string text = read_file(pid_file);
    return !text.empty() && (pid = std::stoi(text)) > 0;
  }));
  EXPECT_NE(joined().find("\x1b["), std::string::npos) << joined();
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(gone_within(pid, 30s));
}

}  // namespace
}  // namespace qb::testing
