// The settings dialog's web search test against a fake search tool process: the search it sends,
// the configuration the tool gets, the tool's errors, time limits and that no tool process
// outlives a test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "desktop/onboarding/search_settings.h"

namespace qb::desktop::onboarding {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kFake =
    std::filesystem::path(QB_TESTS_DIR) / "integration" / "fake_search_tool.mjs";

constexpr std::string_view kUnavailable =
    "Search runtime is unavailable. Install the search plugin and enable at least one source.";

// The live children of this test program whose command line names the fake tool.
std::vector<int> running_fakes() {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Arguments in cmdline are separated by NUL bytes, which do not end a search in a std::string.
    // A process that ends meanwhile reads as empty text and is skipped.
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find("fake_search_tool.mjs") == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string stat_text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field of stat is the program's name in parentheses and can itself hold spaces or
    // ")", so parsing starts after the last one. From "321 (node) S 77 ..." the scan takes state S
    // and parent 77.
    const auto close = stat_text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat_text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // Fakes of another test program running at the same time have another parent and do not count.
    // A zombie has already ended and only waits to be reaped.
    if (ppid == getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

class WebSearchCheckTest : public ::testing::Test {
 protected:
  config::SearchToolSettings saved() const {
    config::SearchToolSettings s;
    s.stdio_path = kFake;
    s.max_results = 5;
    s.sources["exa"] = {"saved-exa", "EXA_KEY_VAR", "https://exa.example", false};
    return s;
  }
  // The request has to be valid JSON that reads as a TestWebSearchRequest, as both results are
  // dereferenced. Settings come by value, so a caller can change its own and run again.
  std::expected<json::Json, std::string> run(const std::string& request,
                                             config::SearchToolSettings settings,
                                             search::SearchToolLimits limits = {}) {
    auto parsed = json::parse(request);
    EXPECT_TRUE(parsed.has_value());
    auto read = json::from_json<TestWebSearchRequest>(*parsed);
    EXPECT_TRUE(read.has_value()) << read.error().message();
    auto result = runtime_.block_on(run_web_search_test(*read, std::move(settings), limits));
    EXPECT_TRUE(running_fakes().empty()) << "a search tool process outlived the test";
    return result;
  }
  // The fake answers with JSON packed into string members: "snippet" holds the search it was sent,
  // "content" its configuration. Text that does not parse becomes null, which then fails the
  // comparison.
  static json::Json inner(const json::Json& answer, std::string_view member) {
    auto value = json::parse(answer["results"][0][std::string(member)].get<std::string>());
    return value ? *value : json::Json(nullptr);
  }

  // Order matters: data_env_ takes its value from data_, and members are destroyed in reverse, so
  // the runtime goes before the variable and the directory.
  qb::testing::TempDir data_{"web-search-check"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
};

TEST_F(WebSearchCheckTest, SendsTheTrimmedQueryWithTheOverlaidConfiguration) {
  // Each source tests one rule of the overlay: the key " typed " is trimmed, the blank key of exa
  // leaves "saved-exa" in place, and zeta, with neither, gets null.
  auto answer = run(
      R"({"query":"  rust async  ","sources":{"zeta":{"enabled":true},"brave":{"enabled":true,"apiKey":" typed "},"exa":{"enabled":true,"apiKey":"  "}}})",
      saved());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["provider"], "exa");
  EXPECT_EQ((*answer)["query"], "rust async");
  EXPECT_EQ((*answer)["citations"], json::Json::array({"https://example.com/"}));
  EXPECT_EQ((*answer)["results"][0]["score"], 0.5);

  // The compact text is compared, so member order and explicit nulls count. Neither list keeps the
  // request's order zeta, brave, exa: providers has exa first, the sources below go by name.
  EXPECT_EQ(json::to_compact(inner(*answer, "snippet")),
            R"({"query":"rust async","maxResults":5,"includeDomains":[],"excludeDomains":[],)"
            R"("searchContextSize":null,"providers":["exa","brave","zeta"]})");
  EXPECT_EQ(json::to_compact(inner(*answer, "content")),
            R"({"maxResults":5,"searchContextSize":null,"sources":{)"
            R"("brave":{"enabled":true,"apiKey":"typed","apiKeyEnv":null,"baseUrl":null},)"
            R"("exa":{"enabled":true,"apiKey":"saved-exa","apiKeyEnv":"EXA_KEY_VAR",)"
            R"("baseUrl":"https://exa.example"},)"
            R"("zeta":{"enabled":true,"apiKey":null,"apiKeyEnv":null,"baseUrl":null}}})");
}

TEST_F(WebSearchCheckTest, FailuresCarryTheirTextsAndStopTheTool) {
  struct Case {
    std::string name;
    std::string request;
    std::string error;
  };
  const std::string exa = R"("sources":{"exa":{"enabled":true}})";
  // The fake takes its behaviour from the request: the source "mute" keeps it from getting ready,
  // and the queries "fail", "exit" and "hang" pick how it treats a search.
  const std::vector<Case> cases = {
      {"blank query", R"({"query":"   ",)" + exa + "}", "Search query is required."},
      {"no sources", R"({"query":"q","sources":{}})", std::string(kUnavailable)},
      {"only a disabled source", R"({"query":"q","sources":{"exa":{"enabled":false}}})",
       std::string(kUnavailable)},
      {"never ready", R"({"query":"q","sources":{"mute":{"enabled":true}}})",
       std::string(kUnavailable)},
      {"tool error", R"({"query":"fail",)" + exa + "}", "exa: invalid API key"},
      {"tool exits unanswered", R"({"query":"exit",)" + exa + "}",
       "search provider dropped the response"},
      {"no answer in time", R"({"query":"hang",)" + exa + "}", "search provider request timed out"},
  };
  // The ready limit must leave a working fake time to start, since the last three cases need it
  // running; the short request limit is what ends "hang".
  search::SearchToolLimits limits;
  limits.ready = 2s;
  limits.request = 500ms;
  limits.stop_grace = 500ms;
  for (const auto& c : cases) {
    auto answer = run(c.request, saved(), limits);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
}

TEST_F(WebSearchCheckTest, AToolThatIgnoresItsClosedInputIsKilled) {
  // Never answers and does not end when its input closes.
  const auto pid_file = data_.path() / "tool.pid";
  const auto tool = data_.path() / "stubborn-tool";
  // exec replaces the shell but keeps its process id, so the number written by $$ is that of the
  // sleep, which never reads its input.
  qb::testing::write_script(tool, "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  auto settings = saved();
  settings.stdio_path = tool;
  search::SearchToolLimits limits;
  limits.ready = 300ms;
  limits.stop_grace = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto answer = run(R"({"query":"q","sources":{"exa":{"enabled":true}}})", settings, limits);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kUnavailable);
  // Both limits together are 0.6 s. Finishing within 5 s, far below the 60 s of the sleep, shows
  // that the tool was ended and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const int pid = std::stoi(qb::testing::read_file(pid_file));
  // run() looks for the fake's file name and cannot see this script, hence the pid file. An
  // unreaped zombie keeps its /proc entry, so the tool must be reaped as well as killed.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)))
      << "the tool process is still there";
}

TEST_F(WebSearchCheckTest, FindsTheInstalledSearchPluginWhenNoPathIsSet) {
  auto settings = saved();
  settings.stdio_path.reset();
  const std::string request = R"({"query":"q","sources":{"exa":{"enabled":true}}})";
  auto missing = run(request, settings);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), kUnavailable);

  // A path that names nothing falls back to the plugin as well.
  settings.stdio_path = data_.path() / "absent.mjs";
  const auto dir = data_.path() / "plugins" / "qb-search-tool";
  qb::testing::write_file(dir / "plugin.json",
                          R"({"id":"qb-search-tool","name":"Search","version":"1.0.0",)"
                          R"("kind":"search","runtime":"node","entry":"dist/main.mjs"})");
  // copy_file does not create folders, and the copy has to sit where the manifest's "entry"
  // points.
  std::filesystem::create_directories(dir / "dist");
  std::filesystem::copy_file(kFake, dir / "dist" / "main.mjs");
  auto found = run(request, settings);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ((*found)["query"], "q");
}

}  // namespace
}  // namespace qb::desktop::onboarding
