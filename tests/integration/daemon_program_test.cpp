// The built quillbay_desktop program as a user runs it: on a temporary data folder and a free
// port, it writes fresh private tokens, answers on the printed address, and stops on SIGTERM with
// no child left.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/auth/auth.h"
#include "core/http/client.h"
#include "core/json/json.h"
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

// quillbay_desktop on a data folder and a free port. Every process of the run (the program and any
// child it starts) carries the data folder in its environment, which is what the test looks for.
class DaemonProgram {
 public:
  explicit DaemonProgram(const std::filesystem::path& data)
      : env_{"QUILLBAY_DATA_DIR", data.string()},
        child_({QB_DESKTOP_PROGRAM, "--headless", "--port", "0"}) {}

  // The address the program printed once it serves.
  std::string address() {
    static const std::regex kAddress(R"(http://127\.0\.0\.1:([0-9]+)/qb/)");
    for (;;) {
      const auto line = child_.read_line(30s);
      if (!line) return {};
      printed_.push_back(*line);
      std::smatch m;
      if (std::regex_search(*line, m, kAddress)) return m.str(0);
    }
  }
  // The port of the line "[Quillbay] <what>: http://127.0.0.1:<port>/" printed before the
  // address; 0 when there was none.
  int printed_port(const std::string& what) const {
    const std::regex line("\\[Quillbay\\] " + what + R"(: http://127\.0\.0\.1:([0-9]+)/)");
    for (const auto& text : printed_) {
      std::smatch m;
      if (std::regex_search(text, m, line)) return std::stoi(m[1].str());
    }
    return 0;
  }
  // Sends `signal` and gives the wait status once the program has ended (killed after 30 s).
  int stop(int signal) {
    const pid_t pid = child_.pid();
    ::kill(pid, signal);
    if (!ended_within(pid, 30s)) {
      ADD_FAILURE() << "the program did not stop";
      child_.kill_hard();
    }
    return child_.wait();
  }

 private:
  ScopedEnv env_;
  Child child_;
  std::vector<std::string> printed_;
};

http::Response get(rt::Runtime& runtime, const std::string& url, const std::string& token = {}) {
  http::Request request;
  request.url = url;
  if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + token});
  auto response = runtime.block_on(http::Client{}.request(std::move(request)));
  EXPECT_TRUE(response.has_value()) << url;
  return response.value_or(http::Response{});
}

// One request that follows no redirect.
http::Response fetch(rt::Runtime& runtime, http::Method method, const std::string& url,
                     const std::string& token = {}) {
  http::Options options;
  options.redirects.max = 0;
  http::Request request;
  request.method = method;
  request.url = url;
  if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + token});
  auto response = runtime.block_on(http::Client{options}.request(std::move(request)));
  EXPECT_TRUE(response.has_value()) << url;
  return response.value_or(http::Response{});
}

TEST(DaemonProgram, ServesFreshPrivateTokensAndStopsWithNoChildLeft) {
  TempDir data{"daemon-program"};
  // A tunnel program for the daemon to keep running: a child that the stop must end.
  TempDir bin{"daemon-program-bin"};
  write_script(bin.path() / "cloudflared",
               "echo $$ > '" + (bin.path() / "pid").string() + "'\nexec sleep 300");
  ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  write_file(data.path() / "settings.json",
             R"({"onboarded":true,"tunnel":{"provider":"cloudflare","cloudflare":)"
             R"({"tunnel_token":"cf-token","hostname":"qb.example.com"}}})");
  rt::Runtime runtime;
  std::string first_token;
  for (int run = 0; run < 2; ++run) {
    std::filesystem::remove(bin.path() / "pid");
    DaemonProgram program(data.path());
    const std::string base = program.address();
    ASSERT_FALSE(base.empty()) << "the program printed no address";

    const auto auth = auth::read_auth_path(data.path() / "auth.json");
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(mode_of(data.path() / "auth.json"), 0600u);
    EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(auth->port) + "/qb/");
    for (const auto& token :
         {auth->token, *auth->mcp_token, *auth->bridge_token, *auth->agent_token}) {
      EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    }
    if (run == 0)
      first_token = auth->token;
    else
      EXPECT_NE(auth->token, first_token);  // every run makes its own

    // The daemon's routes are attached (a stopped daemon's would answer 503): the public health
    // route admits anyone, the token guard admits the token of this run only.
    const auto health = get(runtime, base + "api/service/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(json::Json::parse(health.body)["service"], "quillbay-server");
    EXPECT_EQ(get(runtime, base + "api/service/info").status, 401);
    // A token of the right shape, and on the second run the first run's token: refused.
    const std::string stale = run == 0 ? std::string(64, 'a') : first_token;
    EXPECT_EQ(get(runtime, base + "api/service/info", stale).status, 401);
    const auto info = get(runtime, base + "api/service/info", auth->token);
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(json::Json::parse(info.body)["port"], auth->port);
    // The preview pages and the dev-server proxy have origins of their own: neither serves the
    // API, and the daemon's port serves nothing outside /qb.
    const int pages = program.printed_port("Preview pages");
    const int proxy = program.printed_port("Preview proxy");
    ASSERT_NE(pages, 0);
    ASSERT_NE(proxy, 0);
    EXPECT_NE(pages, proxy);
    const std::string pages_base = "http://127.0.0.1:" + std::to_string(pages) + "/qb/";
    using M = http::Method;
    EXPECT_EQ(fetch(runtime, M::Get, pages_base + "api/service/info", auth->token).status, 404);
    EXPECT_EQ(fetch(runtime, M::Get, pages_base + "api/service/health").status, 404);
    EXPECT_EQ(
        fetch(runtime, M::Get, "http://127.0.0.1:" + std::to_string(proxy) + "/qb/api/service/info",
              auth->token)
            .status,
        307);
    EXPECT_EQ(fetch(runtime, M::Get, base.substr(0, base.size() - 3) + "some/page").status, 404);
    // The owner's ticket comes from the API with the token and is good once on the pages.
    EXPECT_EQ(fetch(runtime, M::Post, base + "api/preview/tickets").status, 401);
    const auto issued = fetch(runtime, M::Post, base + "api/preview/tickets", auth->token);
    ASSERT_EQ(issued.status, 200);
    const auto issued_body = json::Json::parse(issued.body);
    const std::string ticket = issued_body["ticket"];
    EXPECT_EQ(issued_body["origin"], "http://127.0.0.1:" + std::to_string(pages));
    const auto traded = fetch(runtime, M::Get, pages_base + "preview/u/none?ticket=" + ticket);
    EXPECT_EQ(traded.status, 302);
    EXPECT_TRUE(http::find_header(traded.headers, "set-cookie").has_value());
    pid_t tunnel = 0;
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(bin.path() / "pid");
      return static_cast<bool>(in >> tunnel);
    }));
    const auto tunnels = json::Json::parse(get(runtime, base + "api/tunnels", auth->token).body);
    ASSERT_EQ(tunnels.size(), 1u) << tunnels.dump();
    EXPECT_EQ(tunnels[0]["provider"], "cloudflare");
    EXPECT_EQ(tunnels[0]["url"], "https://qb.example.com");

    const int status = program.stop(run == 0 ? SIGTERM : SIGINT);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ended_within(tunnel, 10s));
    EXPECT_TRUE(no_process_with_env("QUILLBAY_DATA_DIR=" + data.path().string(), 10s));
  }
  runtime.stop();
}

// The temporary files of atomic writes in `dir`.
std::vector<std::string> temporary_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(".quillbay-write-")) out.push_back(name);
  }
  return out;
}

// A writer killed with SIGKILL while its temporary file is there (a profile's key half written)
// leaves it behind; the next start of the program removes it, and leaves the file of a writer
// that is still at work.
TEST(DaemonProgram, AStartRemovesWhatKilledWritersLeftBehind) {
  TempDir data{"daemon-leftovers"};
  write_file(data.path() / "settings.json", R"({"onboarded":true})");
  const auto profiles = data.path() / "profiles";
  std::filesystem::create_directories(profiles);
  for (const auto& target : {profiles / "anthropic-abc.json", data.path() / "notes.json"}) {
    const auto dir = target.parent_path();
    for (int attempt = 0; attempt < 50 && temporary_files(dir).empty(); ++attempt) {
      Child writer({helper_path("atomic_write_helper"), target.string(), "1"});
      ASSERT_EQ(writer.read_line(), "started");
      // The kill lands while a temporary file of the writer is there.
      ASSERT_TRUE(eventually([&] { return !temporary_files(dir).empty(); }, 10s));
      writer.kill_hard();
      writer.wait();
    }
    ASSERT_FALSE(temporary_files(dir).empty()) << dir;
  }
  const std::string live = ".quillbay-write-" + std::to_string(::getpid()) + "-abcdefghijkl";
  write_file(profiles / live, "being written");

  DaemonProgram program(data.path());
  ASSERT_FALSE(program.address().empty());
  EXPECT_EQ(temporary_files(profiles), std::vector<std::string>{live});
  EXPECT_TRUE(temporary_files(data.path()).empty());
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

TEST(DaemonProgram, HelpDescribesTheOptionsAndABusyPortFailsTheStart) {
  TempDir data{"daemon-help"};
  write_file(data.path() / "settings.json", R"({"onboarded":true})");
  {
    Child help({QB_DESKTOP_PROGRAM, "--help"});
    std::string text;
    while (auto line = help.read_line(30s)) text += *line + "\n";
    ASSERT_TRUE(ended_within(help.pid(), 30s));
    const int status = help.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char* option : {"--headless", "--port", "--help"})
      EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  // The first program holds its port; a second one on that port (with a data folder of its own,
  // so that it is no second start of the first) gives up with the text.
  DaemonProgram holder(data.path());
  const std::string base = holder.address();
  ASSERT_FALSE(base.empty());
  const std::string port = base.substr(17, base.size() - 17 - 4);
  TempDir other{"daemon-help-other"};
  ScopedEnv env{"QUILLBAY_DATA_DIR", other.path().string()};
  Child second({QB_DESKTOP_PROGRAM, "--port", port});
  ASSERT_TRUE(ended_within(second.pid(), 30s));
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(holder.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace qb::testing
