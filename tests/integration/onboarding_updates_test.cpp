// The onboarding's update checks against local fakes of the npm registry and of the code host's
// raw files: registry paths and headers, metadata fallbacks, failures and time limits, and the
// item reports built from them.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <optional>
#include <string>

#include "core/json/parse.h"
#include "core/resources/plugins.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/http_server.h"
#include "core/testing/temp_dir.h"
#include "desktop/onboarding/update_checks.h"

namespace qb::desktop::onboarding {
namespace {

using agents::detection::AgentCandidate;
// The tests script the answers of three local servers, standing for the public registry, its
// mirror and the raw files, and run the update checks against them. Version lookups are tested
// first, then the reports that combine a found version with an installed one. Requests recorded by
// the servers show which host was asked, how often and with which headers. Installed agents come
// from lookup functions passed in by the tests, so no real executable is needed.
constexpr std::string_view kRevision = "88f2b0075337afd189bdc1b4347b9f88d8fcda8f";

class OnboardingUpdatesTest : public ::testing::Test {
 protected:
  // Registry bases end in a slash while the raw file base does not, because raw paths start with
  // one. The metadata limit of 500 ms is short so that the stalled case ends quickly.
  UpdateEndpoints endpoints() const {
    UpdateEndpoints out;
    out.public_npm_registry = registry_.url("/");
    out.mirror_npm_registry = mirror_.url("/");
    out.raw_files = raw_.url("");
    out.npm_request = std::chrono::seconds(5);
    out.metadata_request = std::chrono::milliseconds(500);
    out.agent_check = std::chrono::seconds(5);
    return out;
  }
  // Returns a copy, so a test can change its fields without touching the catalog.
  resources::PluginDef telegram() const { return *resources::plugin_def("telegram"); }
  // Uses the constant above rather than the catalog's revision, so both must agree for the
  // telegram routes to be hit.
  std::string raw_path(std::string_view file) const {
    return fmt::format("/quillbay/qb-plugin-channel-telegram/{}/{}", kRevision, file);
  }
  std::expected<std::optional<std::string>, std::string> plugin_version(resources::PluginDef def) {
    return runtime_.block_on(fetch_plugin_version(std::move(def), endpoints()));
  }
  std::expected<std::optional<std::string>, std::string> latest(std::string agent,
                                                                std::string source,
                                                                std::string choices_source) {
    return runtime_.block_on(latest_package_version(agent, source, choices_source, endpoints()));
  }
  // A lookup that reports `version` for every agent, from the npm install.
  static CandidateLookup found(std::optional<std::string> version) {
    // The version is captured by value, since the lookup runs after this function has returned.
    // The coroutine reads it from the stored function object, which must therefore live until the
    // lookup is done.
    return [version](std::string,
                     std::string) -> boost::asio::awaitable<std::optional<AgentCandidate>> {
      AgentCandidate candidate;
      candidate.path = "/opt/bin/agent";
      candidate.version = version;
      candidate.source = "npm_global";
      co_return candidate;
    };
  }
  // Unparsable request text is a mistake in the test itself; failures of the check are returned to
  // the caller.
  std::expected<json::Json, std::string> agent_updates(std::string_view request,
                                                       CandidateLookup lookup) {
    auto value = json::parse(std::string(request));
    EXPECT_TRUE(value.has_value());
    return runtime_.block_on(check_agent_updates(*value, endpoints(), std::move(lookup)));
  }

  // Declared in order of need: the path before the override that uses it, and the runtime before
  // the three servers that run on it.
  qb::testing::TempDir data_{"onboarding-updates"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  qb::testing::HttpServer registry_{runtime_};
  qb::testing::HttpServer mirror_{runtime_};
  qb::testing::HttpServer raw_{runtime_};
};

// Covers a plain and a scoped package, the choice between registry and mirror, and the difference
// between a document without a latest tag and a failed request.
TEST_F(OnboardingUpdatesTest, TheRegistryDocumentGivesTheLatestTag) {
  registry_.route(
      "/opencode-ai",
      qb::testing::http_reply(200, R"({"name":"opencode-ai","dist-tags":{"latest":"1.4.0"}})"));
  // A scoped name is sent as one path segment, so "@google/gemini-cli" becomes
  // "%40google%2Fgemini-cli". The "next" tag is higher than "latest" here and must be ignored.
  mirror_.route("/%40google%2Fgemini-cli",
                qb::testing::http_reply(200, R"({"dist-tags":{"latest":"0.9.1","next":"1.0.0"}})"));
  registry_.route("/%40openai%2Fcodex", qb::testing::http_reply(200, R"({"versions":{}})"));
  registry_.route("/%40qwen-code%2Fqwen-code", qb::testing::http_reply(404, "{}"));

  auto opencode = latest("opencode", "npm_global", "global");
  ASSERT_TRUE(opencode.has_value()) << opencode.error();
  EXPECT_EQ(*opencode, "1.4.0");
  // Checked before the first request is read by index.
  ASSERT_EQ(registry_.requests().size(), 1u);
  EXPECT_EQ(registry_.requests()[0].target, "/opencode-ai");
  // This media type asks the registry for the shortened package document.
  EXPECT_EQ(registry_.requests()[0].header("accept"), "application/vnd.npm.install-v1+json");

  // The source choice "cn" selects the mirror; "global" above and the empty choice below go to the
  // public registry.
  auto gemini = latest("gemini", "npm_global", "cn");
  ASSERT_TRUE(gemini.has_value()) << gemini.error();
  EXPECT_EQ(*gemini, "0.9.1");
  ASSERT_EQ(mirror_.requests().size(), 1u);
  EXPECT_EQ(mirror_.requests()[0].target, "/%40google%2Fgemini-cli");

  auto no_tags = latest("codex", "npm_global", "");
  ASSERT_TRUE(no_tags.has_value());
  // A readable document without the tag means no known version, which is a success with an empty
  // value.
  EXPECT_EQ(*no_tags, std::nullopt);

  auto missing = latest("qwen-code", "npm_global", "");
  // A 404 for a package is an error, unlike the missing tag above.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("npm package metadata status")) << missing.error();

  // Installs without a package ask nobody; Homebrew has no upgrade command on this platform.
  const auto asked = registry_.requests().size();
  for (const auto& [agent, source] :
       {std::pair{"claude", "native"}, {"claude", "homebrew_cask"}, {"nobody", "npm_global"}}) {
    auto none = latest(agent, source, "");
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(*none, std::nullopt) << agent << " " << source;
  }
  // The unchanged count shows that the answers came without a request to the public registry.
  EXPECT_EQ(registry_.requests().size(), asked);
}

// Runs one lookup per row and checks the result together with the number of requests, which tells
// whether the manifest was tried after package.json.
TEST_F(OnboardingUpdatesTest, PluginMetadataFallsBackToTheManifestAndReportsFailures) {
  const std::string package_url = raw_.url(raw_path("package.json"));
  const std::string manifest_url = raw_.url(raw_path("plugin.json"));
  struct Case {
    std::string_view name;
    qb::testing::HttpHandler package;
    // Left empty where the manifest should not be asked; the route then answers 404.
    std::optional<qb::testing::HttpHandler> manifest;
    std::expected<std::optional<std::string>, std::string> outcome;
    std::size_t requests;
  };
  using qb::testing::http_reply;
  // The manifest is tried after a 404 and after JSON without a usable version text, such as an
  // empty string, a number or an array. A server error, invalid JSON or a timeout on package.json
  // ends the lookup after one request.
  const std::vector<Case> cases = {
      {"package version", http_reply(200, R"({"version":"2.1.0"})"), std::nullopt, "2.1.0", 1},
      {"404 then trimmed manifest", http_reply(404, ""),
       http_reply(200, R"({"version":" 1.2.3 "})"), "1.2.3", 2},
      {"empty version", http_reply(200, R"({"version":""})"),
       http_reply(200, R"({"version":"0.5.0"})"), "0.5.0", 2},
      {"numeric version", http_reply(200, R"({"version":3})"), http_reply(404, ""), std::nullopt,
       2},
      {"not an object", http_reply(200, R"(["1.0.0"])"), http_reply(404, ""), std::nullopt, 2},
      {"server error", http_reply(500, "boom"), std::nullopt,
       std::unexpected("plugin metadata status " + package_url), 1},
      {"not json", http_reply(200, "<html>"), std::nullopt,
       std::unexpected("parse plugin metadata " + package_url), 1},
      {"manifest fails", http_reply(404, ""), http_reply(403, ""),
       std::unexpected("plugin metadata status " + manifest_url), 2},
      {"no head in time", qb::testing::http_stall(), std::nullopt,
       std::unexpected("fetch plugin metadata " + package_url), 1},
  };
  for (const auto& c : cases) {
    // A new server for each row starts with no recorded requests and no routes from earlier rows.
    qb::testing::HttpServer raw{runtime_};
    raw.route(raw_path("package.json"), c.package);
    raw.route(raw_path("plugin.json"), c.manifest.value_or(http_reply(404, "")));
    auto ends = endpoints();
    ends.raw_files = raw.url("");
    auto got = runtime_.block_on(fetch_plugin_version(telegram(), ends));
    const std::string port = std::to_string(raw_.port());
    // Copied because the table is constant and the error text is changed below.
    auto expected = c.outcome;
    if (!expected) {
      // The texts name the server of this case.
      std::string& text = expected.error();
      // The expected texts were built with the fixture server's port. If that is 40001 and this
      // row's server has 40002, the first is replaced by the second.
      text.replace(text.find(port), port.size(), std::to_string(raw.port()));
    }
    EXPECT_EQ(got, expected) << c.name;
    EXPECT_EQ(raw.requests().size(), c.requests) << c.name;
    for (const auto& request : raw.requests())
      EXPECT_EQ(request.header("accept"), "application/json") << c.name;
  }
}

// Each row breaks one condition: the first has the right host but a short revision, the second a
// full revision but another host. Both give an empty success.
TEST_F(OnboardingUpdatesTest, AnUnpinnedPluginAsksNobody) {
  for (auto [github, revision] :
       {std::pair<std::string, std::string>{"https://github.com/quillbay/x", "abc"},
        {"https://gitlab.com/quillbay/x", std::string(kRevision)}}) {
    auto def = telegram();
    def.github = github;
    def.revision = revision;
    auto got = plugin_version(def);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt) << github;
  }
  // An empty request list shows that the result did not come from a failed or unanswered lookup.
  EXPECT_TRUE(raw_.requests().empty());
}

// Keeps 0.3.0 as the published version while the installed state goes from nothing to 0.3.0 and
// then to 0.2.9. At the end the published version is withdrawn.
TEST_F(OnboardingUpdatesTest, PluginReportsFollowTheInstalledAndLatestVersions) {
  raw_.route(raw_path("package.json"), qb::testing::http_reply(200, R"({"version":"0.3.0"})"));
  auto check = [&]() {
    auto request = json::Json{{"pluginIds", json::Json{"telegram", "not-in-catalog"}}};
    auto answer = runtime_.block_on(check_plugin_updates(request, endpoints()));
    EXPECT_TRUE(answer.has_value());
    // Two ids are asked for and one report comes back, so an id outside the catalog is skipped
    // without an error.
    EXPECT_EQ(answer->size(), 1u) << answer->dump();
    return answer->at(0);
  };
  auto missing = check();
  // Compares the full text, which fixes the order of the fields as well as their values, including
  // the ones that are null.
  EXPECT_EQ(json::to_compact(missing),
            R"({"id":"channels.plugins.telegram","label":"Telegram","group":"messaging",)"
            R"("category":"channels","status":"missing","severity":null,"version":null,)"
            R"("latestVersion":"0.3.0","path":null,"message":"Telegram 0.3.0 is available",)"
            R"("actions":["install"],"secret":false,"settingsKey":null})");

  // Writes over the same manifest each time, so a later call changes the installed version.
  auto install = [&](std::string_view version) {
    qb::testing::write_file(
        data_.path() / "plugins" / "telegram" / "plugin.json",
        fmt::format(R"({{"id":"telegram","name":"T","version":"{}","kind":"channel",)"
                    R"("runtime":"node","entry":"dist/index.js"}})",
                    version));
  };
  install("0.3.0");
  auto current = check();
  EXPECT_EQ(current.at("status"), "ok");
  EXPECT_EQ(current.at("version"), "0.3.0");
  EXPECT_EQ(current.at("path"),
            (data_.path() / "plugins" / "telegram" / "dist" / "index.js").string());
  EXPECT_EQ(current.at("message"), "Telegram is up to date");
  // An up-to-date plugin offers nothing to do.
  EXPECT_TRUE(current.at("actions").empty());

  install("0.2.9");
  auto outdated = check();
  EXPECT_EQ(outdated.at("status"), "outdated");
  EXPECT_EQ(outdated.at("message"), "Telegram 0.3.0 is available");
  // An outdated plugin offers the same action as a missing one; the status tells them apart.
  EXPECT_EQ(outdated.at("actions"), json::Json{"install"});

  // Without a known latest version the installed report stands.
  raw_.route(raw_path("package.json"), qb::testing::http_reply(404, ""));
  // With package.json now answering 404 the latest version is unknown, so the installed 0.2.9 is
  // no longer called outdated.
  auto unknown = check();
  EXPECT_EQ(unknown.at("status"), "ok");
  EXPECT_EQ(unknown.at("message"), "Plugin is installed");
  // The field is left out entirely here, not set to null.
  EXPECT_FALSE(unknown.contains("latestVersion"));
}

// Checks how the version text an agent prints is compared with the registry's, which mode the
// lookup receives, and that an agent without an executable gets no report.
TEST_F(OnboardingUpdatesTest, AgentReportsSayWhetherAnUpdateIsThere) {
  registry_.route("/opencode-ai",
                  qb::testing::http_reply(200, R"({"dist-tags":{"latest":"1.4.0"}})"));
  const std::string request = R"({"agentIds":["opencode","nobody"],"choices":{"source":"global"}})";
  struct Case {
    std::optional<std::string> version;
    std::string_view message;
    bool latest;
  };
  // The version is picked out of the surrounding text, so "opencode 1.4.0 (linux)" equals 1.4.0
  // and "v1.3.9" differs from it. "opencode 1.4" has only two parts and counts as unreadable, just
  // like no version.
  const Case cases[] = {
      {"opencode 1.4.0 (linux)", "Already up to date", true},
      {"v1.3.9", "Manual update required 1.4.0", true},
      {"opencode 1.4", "Unable to check updates", false},
      {std::nullopt, "Unable to check updates", false},
  };
  for (const auto& c : cases) {
    auto answer = agent_updates(request, found(c.version));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The request also names "nobody", which gets no report.
    ASSERT_EQ(answer->size(), 1u) << answer->dump();
    const auto& report = answer->at(0);
    EXPECT_EQ(report.at("id"), "agents.opencode.cli");
    // The status stays "ok" even when a newer version exists; only the message tells.
    EXPECT_EQ(report.at("status"), "ok");
    EXPECT_EQ(report.at("message"), c.message);
    EXPECT_EQ(report.at("path"), "/opt/bin/agent");
    // The report keeps the text as the lookup gave it, for example "v1.3.9" with its prefix.
    EXPECT_EQ(report.at("version"), c.version ? json::Json(*c.version) : json::Json(nullptr));
    EXPECT_EQ(report.contains("latestVersion"), c.latest) << report.dump();
  }

  // The lookup gets "managed" when the choices ask for it (in any case), else "system".
  std::vector<std::string> modes;
  // Records each mode it is given and finds nothing. The list is captured by reference, so it must
  // outlive the calls below.
  CandidateLookup noting =
      [&modes](std::string,
               std::string mode) -> boost::asio::awaitable<std::optional<AgentCandidate>> {
    modes.push_back(mode);
    co_return std::nullopt;
  };
  ASSERT_TRUE(agent_updates(request, noting).has_value());
  ASSERT_TRUE(
      agent_updates(R"({"agentIds":["opencode"],"choices":{"toolchainMode":" Managed "}})", noting)
          .has_value());
  // One entry per call: the spaces and capital in " Managed " are accepted, and the unknown agent
  // in the first request caused no lookup.
  EXPECT_EQ(modes, (std::vector<std::string>{"system", "managed"}));

  // No executable: no report.
  CandidateLookup none = [](std::string,
                            std::string) -> boost::asio::awaitable<std::optional<AgentCandidate>> {
    co_return std::nullopt;
  };
  auto absent = agent_updates(request, none);
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->empty());
}

// The registry accepts the request but does not answer, so the limit on the whole check has to end
// it. The agent still gets a report, since its executable was found.
TEST_F(OnboardingUpdatesTest, ASlowRegistryTimesTheAgentCheckOut) {
  registry_.route("/opencode-ai", qb::testing::http_stall());
  auto ends = endpoints();
  // Far below the 5 seconds allowed for the npm request, so this limit is the one that runs out
  // first.
  ends.agent_check = std::chrono::milliseconds(300);
  auto request =
      json::Json{{"agentIds", json::Json{"opencode"}}, {"choices", json::Json::object()}};
  auto answer = runtime_.block_on(check_agent_updates(request, ends, found("1.0.0")));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ(answer->at(0).at("message"), "Update check timed out");
}

TEST_F(OnboardingUpdatesTest, RequestsAreReadStrictly) {
  struct Case {
    std::string_view request;
    std::optional<std::string_view> failure;
  };
  // Leaving out "choices" is an error even with no agents to check, while an unknown field is
  // ignored.
  const Case agent_cases[] = {
      {R"({"agentIds":[]})", "missing field `choices`"},
      {R"({"agentIds":[],"choices":{},"extra":1})", std::nullopt},
  };
  for (const auto& c : agent_cases) {
    auto answer = agent_updates(c.request, found("1.0.0"));
    if (c.failure) {
      ASSERT_FALSE(answer.has_value()) << c.request;
      EXPECT_EQ(answer.error(), *c.failure);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      // An empty list of agents gives an empty array rather than null.
      EXPECT_EQ(*answer, json::Json::array());
    }
  }
  // The plugin check applies the same rule to its own required field.
  auto plugins = runtime_.block_on(check_plugin_updates(json::Json::object(), endpoints()));
  ASSERT_FALSE(plugins.has_value());
  EXPECT_EQ(plugins.error(), "missing field `pluginIds`");
  auto empty = runtime_.block_on(
      check_plugin_updates(json::Json{{"pluginIds", json::Json::array()}}, endpoints()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, json::Json::array());
}

}  // namespace
}  // namespace qb::desktop::onboarding
