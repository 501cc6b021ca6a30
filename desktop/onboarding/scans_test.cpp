// The tunnel and agent install scans over stand-in checks: which item is scanned (or which fixed
// report answers), the order of the answer, the availability fallback and the failures.

#include "desktop/onboarding/scans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"

namespace qb::desktop::onboarding {
namespace {

using namespace std::chrono_literals;
namespace sk = qb::startkit;

// Uses EXPECT because a function that returns a value can't use ASSERT; bad text marks the test
// failed and the caller goes on with null.
json::Json parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Json(nullptr);
}

// Records what the scans ask for and answers from small tables.
struct Recorder {
  // The arguments of one scan_items call, kept so that a test can check what was passed on.
  struct ScanCall {
    std::chrono::milliseconds limit;
    json::Json settings;
    std::vector<std::string> ids;
  };
  std::vector<ScanCall> scans;
  // One mode per lookup, in call order, including lookups that find nothing.
  std::vector<std::string> lookup_modes;
  // When set, scan_items fails with exactly this text after recording the call.
  std::optional<std::string> scan_error;
  std::optional<std::string> manifest_error;
  // Read when the scan asks, so a test can change it between two scans.
  bool managed = false;
  std::map<std::string, agents::detection::AgentCandidate> candidates;
  // Agents missing here are checked without delay; a larger value makes one check finish after the
  // others.
  std::map<std::string, std::chrono::milliseconds> check_delay;

  // The lambdas capture this recorder by pointer, so it has to outlive every scan that uses the
  // services.
  ScanServices services() {
    ScanServices s;
    s.scan_items = [this](std::chrono::milliseconds limit, json::Json settings, sk::StartkitChoices,
                          std::vector<std::string> ids)
        -> boost::asio::awaitable<std::expected<std::vector<sk::StartkitItemReport>, std::string>> {
      scans.push_back({limit, settings, ids});
      if (scan_error) co_return std::unexpected(*scan_error);
      std::vector<sk::StartkitItemReport> out;
      for (const auto& id : ids) {
        // Plays the part of ids the manifest lacks: of the ".binary" ids only cloudflare's gets a
        // report, while other ids, such as "tunnels.localtunnel.package", pass.
        if (id.ends_with(".binary") && id != "tunnels.cloudflare.binary") continue;  // not held
        sk::StartkitItemReport report;
        report.id = id;
        // A status that neither fixed tunnel report uses.
        report.status = sk::StartkitItemStatus::Missing;
        out.push_back(report);
      }
      co_return out;
    };
    s.load_manifest = [this]() -> std::expected<sk::Manifest, std::string> {
      if (manifest_error) return std::unexpected(*manifest_error);
      sk::Manifest manifest;
      // Only codex and claude have items, so any other agent in a test goes to the availability
      // fallback or is left out.
      for (const char* id : {"agents.codex.cli", "agents.claude.cli"}) {
        sk::StartkitItem item;
        item.id = id;
        // Differs from the catalog's display names, so a report's label shows which path built it.
        item.label = std::string("item ") + id;
        manifest.items.push_back(item);
      }
      return manifest;
    };
    s.check_agent_item =
        [this](sk::StartkitItem item, std::string agent_id,
               sk::StartkitChoices) -> boost::asio::awaitable<sk::StartkitItemReport> {
      const auto delay = check_delay.contains(agent_id) ? check_delay.at(agent_id) : 0ms;
      // Suspends instead of blocking, so that checks spawned side by side can overtake each other.
      co_await rt::sleep_for(delay);
      sk::StartkitItemReport report;
      report.id = item.id;
      report.label = item.label;
      report.status = sk::StartkitItemStatus::Ok;
      co_return report;
    };
    s.lookup = [this](std::string agent_id, std::string mode)
        -> boost::asio::awaitable<std::optional<agents::detection::AgentCandidate>> {
      // Recorded before the search, so an agent without a candidate leaves its mode here too.
      lookup_modes.push_back(mode);
      const auto it = candidates.find(agent_id);
      if (it == candidates.end()) co_return std::nullopt;
      co_return it->second;
    };
    s.managed_toolchain = [this] { return managed; };
    return s;
  }
};

// Each test gets a fresh runtime and recorder; the helpers run one scan to its end and return its
// result, so the tests themselves need no coroutines.
class ScansTest : public ::testing::Test {
 protected:
  std::expected<json::Json, std::string> tunnel(const std::string& choices,
                                                const std::string& settings = "{}") {
    return runtime_.block_on(
        scan_tunnel_status(parsed(settings), parsed(choices), recorder_.services()));
  }
  std::expected<json::Json, std::string> agents(const std::string& choices) {
    // The settings are an empty object because the agent scan ignores them.
    return runtime_.block_on(
        scan_agent_install_status(json::Json::object(), parsed(choices), recorder_.services()));
  }
  // Reduces an answer to its ids, for tests that care about selection and order rather than whole
  // reports.
  static std::vector<std::string> ids(const json::Json& reports) {
    std::vector<std::string> out;
    for (const auto& report : reports) out.push_back(report["id"].get<std::string>());
    return out;
  }

  rt::Runtime runtime_;
  Recorder recorder_;
};

TEST_F(ScansTest, TunnelProvidersPickAFixedReportOrTheirItem) {
  // Compared as compact text, so the order of the fields and the explicit nulls are checked as
  // well as the values.
  const std::string ngrok =
      R"([{"id":"tunnels.ngrok.sdk","label":"Ngrok","group":"remote","category":"tunnels",)"
      R"("status":"blocked","severity":null,"version":null,"path":null,)"
      R"("message":"Ngrok is not available: the ngrok agent library is not part of this build. )"
      R"(Choose another remote access provider, or skip it for now.","actions":[],)"
      R"("secret":false,"settingsKey":null}])";
  const std::string localtunnel =
      R"([{"id":"tunnels.localtunnel.system","label":"localtunnel","group":"remote",)"
      R"("category":"tunnels","status":"ok","severity":null,"version":null,"path":null,)"
      R"("message":"System npx will be checked during setup","actions":[],"secret":false,)"
      R"("settingsKey":null}])";
  struct Case {
    std::string choices;
    std::optional<std::string> scanned;  // the one item id scanned, if any
    std::string answer;                  // compact JSON, or "*" for the scan's own records
  };
  // Covers the default of no tunnel, the exact-case match on "ngrok" against the case-insensitive
  // toolchain mode ("MaNaGeD" counts as managed), and ids without a report: tailscale is scanned
  // but answers [].
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, "[]"},
      {R"({"tunnel":"none"})", std::nullopt, "[]"},
      {R"({"tunnel":"ngrok","toolchainMode":"managed"})", std::nullopt, ngrok},
      {R"({"tunnel":"NGROK"})", "tunnels.NGROK.binary", "[]"},
      {R"({"tunnel":"localtunnel"})", std::nullopt, localtunnel},
      {R"({"tunnel":"localtunnel","toolchainMode":"system"})", std::nullopt, localtunnel},
      {R"({"tunnel":"localtunnel","toolchainMode":"MaNaGeD"})", "tunnels.localtunnel.package", "*"},
      {R"({"tunnel":"cloudflare"})", "tunnels.cloudflare.binary", "*"},
      {R"({"tunnel":"tailscale"})", "tunnels.tailscale.binary", "[]"},
  };
  for (const auto& c : cases) {
    // The recorder is shared by all cases, so calls left from the previous one would spoil the
    // count.
    recorder_.scans.clear();
    // The settings hold a recognizable value that plays no part in the choice; it shows that they
    // reach the scanner unchanged.
    auto answer = tunnel(c.choices, R"({"tunnel":{"provider":"x"}})");
    ASSERT_TRUE(answer.has_value()) << c.choices << ": " << answer.error();
    if (!c.scanned) {
      EXPECT_TRUE(recorder_.scans.empty()) << c.choices;
    } else {
      // ASSERT, since the next lines index the first call.
      ASSERT_EQ(recorder_.scans.size(), 1u) << c.choices;
      EXPECT_EQ(recorder_.scans[0].ids, std::vector<std::string>{*c.scanned}) << c.choices;
      EXPECT_EQ(recorder_.scans[0].limit, 8s) << c.choices;
      EXPECT_EQ(recorder_.scans[0].settings, parsed(R"({"tunnel":{"provider":"x"}})"));
    }
    if (c.answer == "*") {
      EXPECT_EQ(ids(*answer), std::vector<std::string>{*c.scanned}) << c.choices;
    } else {
      EXPECT_EQ(json::to_compact(*answer), c.answer) << c.choices;
    }
  }
}

TEST_F(ScansTest, TunnelScanFailuresAndUnreadableChoicesAreErrors) {
  recorder_.scan_error = "parsing startkit/settings.toml";
  // cloudflare reaches the scanner, so its error must come back word for word, without the prefix
  // that unreadable choices get.
  auto failed = tunnel(R"({"tunnel":"cloudflare"})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "parsing startkit/settings.toml");

  // A number where the provider's name belongs makes the choices unreadable.
  auto bad = tunnel(R"({"tunnel":3})");
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is fixed here; the rest is the reader's own wording.
  EXPECT_TRUE(bad.error().starts_with("invalid args `choices` for command `scan_tunnel_status`: "))
      << bad.error();
}

// Six agents go in and five reports come out: "nope" is in neither manifest nor catalog, and
// codex, listed twice, is answered twice.
TEST_F(ScansTest, AgentsAnswerInTheirOrderWithTheFallbackForAgentsWithoutAnItem) {
  // Were the reports collected as they finish, claude would come before codex.
  recorder_.check_delay["codex"] = 150ms;  // finishes after claude
  agents::detection::AgentCandidate gemini;
  gemini.path = "/usr/bin/gemini";
  gemini.version = "0.9.0";
  gemini.source_label = "PATH";
  // gemini is the only agent with a candidate, so cursor takes the blocked branch of the fallback.
  recorder_.candidates["gemini"] = gemini;

  auto answer = agents(
      R"({"agents":["codex","nope","gemini","claude","cursor","codex"],"toolchainMode":"managed"})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(ids(*answer),
            (std::vector<std::string>{"agents.codex.cli", "agents.gemini.cli", "agents.claude.cli",
                                      "agents.cursor.cli", "agents.codex.cli"}));
  // Index 1, not 2, because "nope" left no report. Version and path come from the candidate and
  // the label from the catalog.
  EXPECT_EQ(json::to_compact((*answer)[1]),
            R"({"id":"agents.gemini.cli","label":"Gemini CLI","group":"agents",)"
            R"("category":"agents","status":"ok","severity":null,"version":"0.9.0",)"
            R"("path":"/usr/bin/gemini","message":"gemini selected from PATH","actions":[],)"
            R"("secret":false,"settingsKey":null})");
  // Without a candidate, version and path stay null and the message names the program from the
  // agent's definition.
  EXPECT_EQ(json::to_compact((*answer)[3]),
            R"({"id":"agents.cursor.cli","label":"Cursor CLI","group":"agents",)"
            R"("category":"agents","status":"blocked","severity":null,"version":null,)"
            R"("path":null,"message":"Install cursor-agent on this computer, then scan again.",)"
            R"("actions":[],"secret":false,"settingsKey":null})");
  // The fallback's mode comes from the saved settings, not from the choices.
  EXPECT_EQ(recorder_.lookup_modes, (std::vector<std::string>{"system", "system"}));

  // These choices name no toolchain mode, so the "managed" below can only come from the setting.
  recorder_.managed = true;
  recorder_.lookup_modes.clear();
  ASSERT_TRUE(agents(R"({"agents":["gemini"]})").has_value());
  EXPECT_EQ(recorder_.lookup_modes, std::vector<std::string>{"managed"});

  // No agents is a valid request and gives an empty array, not an error.
  auto none = agents(R"({"agents":[]})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(json::to_compact(*none), "[]");
}

TEST_F(ScansTest, AgentScanFailsOnAnUnreadableManifestOrChoices) {
  recorder_.manifest_error = "parsing startkit/settings.toml";
  // codex has an item in the usual manifest, but loading fails before any check starts.
  auto failed = agents(R"({"agents":["codex"]})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "parsing startkit/settings.toml");

  // A bare string isn't accepted as a list of one agent.
  auto bad = agents(R"({"agents":"codex"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      bad.error().starts_with("invalid args `choices` for command `scan_agent_install_status`: "))
      << bad.error();
}

TEST(AgentInstallProgram, TheFirstWordWithoutQuotesElseTheAcpProgram) {
  struct Case {
    std::string command;
    std::string acp;
    std::string program;
  };
  // Among the edges: leading spaces, a lone quoted word, and an empty command. The word is cut at
  // whitespace before the quotes are stripped, so a quoted path with a space ends at that space.
  // The empty command and the empty quotes both fall back to the ACP program.
  const std::vector<Case> cases = {
      {"claude code --permission-mode acceptEdits", "node", "claude"},
      {"  \"qwen\" --yolo", "node", "qwen"},
      {"'kiro-cli'", "x", "kiro-cli"},
      {"\"/opt/My Tools/agent\" run", "x", "/opt/My"},
      {"", "cursor-agent", "cursor-agent"},
      {"\"\" arg", "gemini", "gemini"},
  };
  for (const auto& c : cases) {
    resources::AgentDef def;
    def.pty.command = c.command;
    def.acp.program = c.acp;
    EXPECT_EQ(agent_install_program(def), c.program) << c.command;
  }
}

}  // namespace
}  // namespace qb::desktop::onboarding
