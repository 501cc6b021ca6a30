/*
 * Exercises the report rules and the masking of secrets without running a script: outputs,
 * settings and counts are given as literals, while the items come from the built-in manifest
 * through item_named. The script tests follow the data from raw output to the parsed record and on
 * to the report, and the guidance test sends reports with a preset status through the manual
 * rules. The masking test shares kKeys with the script output test, so the same keys are seen
 * alone and inside an error text.
 */
#include "core/startkit/reports.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.h"
#include "core/startkit/redact.h"

namespace qb::startkit {
namespace {

using S = StartkitItemStatus;

const std::vector<std::string> kKeys = {"token", "api_key", "secret", "password"};

// Returns a copy, because the manifest it is found in ends with this function. The id must exist
// in the built-in manifest, as the lookup result is used directly.
StartkitItem item_named(std::string_view id) {
  auto manifest = load_manifest();
  return *manifest->find_item(id);
}

TEST(StartkitReportsTest, TheFreshReportCopiesTheItemsDescriptiveFields) {
  // The whole text is compared, so field order, the nulls for unset values and the spelling
  // settingsKey are all fixed here.
  EXPECT_EQ(json::write_record_compact(base_report(item_named("essentials.node"))),
            R"({"id":"essentials.node","label":"Node.js","group":"computer",)"
            R"("category":"essentials","status":"pending","severity":"blocker","version":null,)"
            R"("path":null,"message":null,"actions":[],"secret":false,"settingsKey":null})");
  const auto token = base_report(item_named("tunnels.cloudflare.token"));
  EXPECT_TRUE(token.secret);
  EXPECT_EQ(token.settings_key, "tunnel.cloudflare.tunnel_token");
  EXPECT_EQ(token.severity, "needs_input");
}

TEST(StartkitReportsTest, TheLastJsonLineOfAScriptIsItsOutput) {
  struct Case {
    std::string name;
    std::string out;
    std::string err;
    std::optional<std::string> status;  // none: fails
    std::string error_start;
  };
  // The rows probe the backward search: text after the JSON line is passed over, but the first
  // line from the end that begins with a brace is final. In the malformed row the valid first line
  // does not rescue the cut-off second one.
  const Case cases[] = {
      {"closing line passed over", "checking\n{\"status\":\"ok\",\"version\":\"1.2\"}\ndone\n", "",
       "ok", ""},
      {"later line wins", "{\"status\":\"missing\"}\n{\"status\":\"ok\"}", "", "ok", ""},
      {"later malformed line fails", "{\"status\":\"ok\"}\n{\"status\":", "", std::nullopt,
       "parsing script JSON: {\"status\":"},
      {"indented with CRLF", "  {\"status\":\"broken\"}\r\n", "", "broken", ""},
      {"missing status", "{\"message\":\"hi\"}\n", "", std::nullopt,
       "parsing script JSON: {\"message\":\"hi\"}"},
      {"duplicate key", R"({"status":"ok","status":"ok"})", "", std::nullopt,
       "parsing script JSON: "},
      {"extra keys ignored", R"({"status":"ok","extra":1})", "", "ok", ""},
      {"trailing text", R"({"status":"ok"} and more)", "", std::nullopt, "parsing script JSON: "},
      {"nothing at all", "", "", std::nullopt, "script did not emit JSON"},
      {"blank error output", "hello\n", " \n\t", std::nullopt, "script did not emit JSON"},
  };
  for (const auto& c : cases) {
    auto output = parse_script_output(c.out, c.err, kKeys);
    if (c.status) {
      ASSERT_TRUE(output) << c.name << ": " << output.error().chained();
      EXPECT_EQ(output->status, *c.status) << c.name;
    } else {
      ASSERT_FALSE(output) << c.name;
      EXPECT_TRUE(output.error().message().starts_with(c.error_start))
          << c.name << ": " << output.error().chained();
    }
  }
  EXPECT_EQ(parse_script_output("", "", kKeys).error().chained(), "script did not emit JSON");
  // The token value ends at the blank, so "rest" and the closing newline survive; only abc123 is
  // replaced.
  EXPECT_EQ(parse_script_output("no json", "failed: token=abc123 rest\n", kKeys).error().message(),
            "script did not emit JSON: failed: token=*** rest\n");
  const auto missing = parse_script_output(R"({"message":"hi"})", "", kKeys).error();
  EXPECT_EQ(missing.message(), R"(parsing script JSON: {"message":"hi"})");
  // The outer message holds the line; the reader's own reason shows up in the chained text.
  EXPECT_NE(missing.chained().find("missing field `status`"), std::string::npos);
}

TEST(StartkitReportsTest, ScriptStatusesOutsideTheVocabularyAreErrors) {
  // "pending", "running" and "error" are not words the lookup knows, so even "error" gets its
  // status by matching nothing, and the capital in "Ok" is enough to miss.
  const std::pair<std::string, S> cases[] = {
      {"ok", S::Ok},           {"missing", S::Missing}, {"needs_config", S::NeedsConfig},
      {"skipped", S::Skipped}, {"Ok", S::Error},        {"pending", S::Error},
      {"running", S::Error},   {"error", S::Error},     {"", S::Error},
  };
  for (const auto& [text, status] : cases) EXPECT_EQ(script_status(text), status) << text;
  // The values are given by position, so they depend on the order in which ScriptOutput declares
  // its fields.
  ScriptOutput output{"outdated", "1", "2", "/bin/x", "old", {"install"}, "cmd", "url"};
  const auto report = report_from_script_output(item_named("essentials.git"), output);
  EXPECT_EQ(report.status, S::Outdated);
  EXPECT_EQ(report.latest_version, "2");
  EXPECT_EQ(report.manual_url, "url");
  // The label comes from the item, as script output has no such field.
  EXPECT_EQ(report.label, "Git");
}

TEST(StartkitReportsTest, ConfigItemsNeedANonBlankTextAtTheirSettingsKey) {
  const auto hostname = item_named("tunnels.cloudflare.hostname");
  // The rows break the path at different depths: "null" and "[]" fail at the root, the empty
  // tunnel object at the second part, and the text "x" where an object is needed for the third.
  // The blank text and the number are reached but rejected.
  const std::pair<std::string, bool> cases[] = {
      {R"({"tunnel":{"cloudflare":{"hostname":"qb.example.com"}}})", true},
      {R"({"tunnel":{"cloudflare":{"hostname":"  "}}})", false},
      {R"({"tunnel":{"cloudflare":{"hostname":5}}})", false},
      {R"({"tunnel":{"cloudflare":"x"}})", false},
      {R"({"tunnel":{}})", false},
      {"null", false},
      {"[]", false},
  };
  for (const auto& [settings, ok] : cases) {
    const auto report = check_config_item(hostname, *json::parse(settings));
    if (ok) {
      EXPECT_EQ(report.status, S::Ok) << settings;
      EXPECT_EQ(report.message, "Configured");
      EXPECT_TRUE(report.actions.empty());
    } else {
      EXPECT_EQ(report.status, S::NeedsConfig) << settings;
      EXPECT_EQ(report.message, "Needs configuration");
      EXPECT_EQ(report.actions, std::vector<std::string>{"configure"});
    }
  }
}

TEST(StartkitReportsTest, ChannelPluginsCountReadyAgainstSelected) {
  const auto item = item_named("channels.plugins");
  const auto none = channel_plugins_report(item, 0, 0);
  EXPECT_EQ(none.status, S::Skipped);
  EXPECT_EQ(none.message, "No channel plugins selected");
  EXPECT_EQ(channel_plugins_report(item, 2, 2).message, "Channel plugins are ready");
  const auto partly = channel_plugins_report(item, 3, 1);
  EXPECT_EQ(partly.status, S::Missing);
  EXPECT_EQ(partly.message, "2 of 3 channel plugins need installation");
  EXPECT_EQ(partly.actions, std::vector<std::string>{"install"});
}

TEST(StartkitReportsTest, ManualGuidanceBlocksWhatTheProgramCannotInstall) {
  StartkitChoices system;
  StartkitChoices managed;
  managed.toolchain_mode = "managed";
  struct Case {
    std::string id;
    S status;
    const StartkitChoices* choices;
    std::string platform;
    bool guided;
    std::optional<std::string> command;
  };
  // Rows without guidance are left alone for different reasons: a status that needs no help, the
  // managed toolchain, or an item with no hint.
  const Case cases[] = {
      {"essentials.git", S::Missing, &system, "windows", true,
       "winget install --id Git.Git -e --source winget"},
      {"essentials.git", S::Missing, &system, "linux", true, "sudo apt-get install -y git"},
      {"essentials.git", S::Ok, &system, "linux", false, std::nullopt},
      {"essentials.git", S::NeedsConfig, &system, "linux", false, std::nullopt},
      {"essentials.node", S::Outdated, &system, "windows", true, std::nullopt},
      {"tunnels.tailscale.binary", S::Broken, &system, "linux", true, std::nullopt},
      {"tunnels.cloudflare.binary", S::Missing, &system, "windows", true,
       "winget install --id Cloudflare.cloudflared -e --source winget"},
      {"tunnels.cloudflare.binary", S::Missing, &managed, "windows", false, std::nullopt},
      {"agents.codex.cli", S::Missing, &system, "linux", false, std::nullopt},
  };
  for (const auto& c : cases) {
    StartkitItemReport report = base_report(item_named(c.id));
    report.status = c.status;
    // A marker value: it must survive where nothing is guided and give way otherwise, even to no
    // command at all, as for Node.js.
    report.manual_command = "old";
    const auto guided = apply_manual_guidance(report, item_named(c.id), *c.choices, c.platform);
    const std::string name = c.id + " " + c.platform;
    if (!c.guided) {
      EXPECT_EQ(guided.status, c.status) << name;
      EXPECT_EQ(guided.manual_command, "old") << name;
      continue;
    }
    EXPECT_EQ(guided.status, S::Blocked) << name;
    EXPECT_EQ(guided.actions, std::vector<std::string>{"manual"}) << name;
    EXPECT_EQ(guided.manual_command, c.command) << name;
    EXPECT_TRUE(guided.manual_url && guided.manual_url->starts_with("https://")) << name;
  }
  StartkitItemReport node = base_report(item_named("essentials.node"));
  node.status = S::Outdated;
  EXPECT_EQ(
      apply_manual_guidance(node, item_named("essentials.node"), system, "windows").message,
      "Install Node.js 22.0.0 or newer. The Node.js installer includes npm. Then scan again.");
}

TEST(StartkitReportsTest, DottedVersionsCompareByNumber) {
  struct Case {
    std::string version;
    std::string minimum;
    bool at_least;
  };
  // The row with 22.10.0 and 22.9.0 would fail under a plain text comparison, where "1" sorts
  // before "9". In the last row the text is cut at the first blank, leaving "git", which counts as
  // 0 and is below 2.
  const Case cases[] = {
      {"22.0.0", "22.0.0", true},
      {"v22.3.1", "22.0.0", true},
      {"20.11.0", "22.0.0", false},
      {"22.10.0", "22.9.0", true},
      {"22", "22.0.1", false},
      {"22.0.1-rc.1", "22.0.1", true},
      {"git version 2.39", "2.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_at_least(c.version, c.minimum), c.at_least) << c.version << " " << c.minimum;
}

TEST(StartkitReportsTest, InstallLabelsNameWhatIsBeingDone) {
  const std::pair<std::string, std::string> cases[] = {
      {"tunnels.cloudflare.binary", "Installing cloudflared"},
      {"essentials.node", "Downloading Node.js"},
      {"tunnels.localtunnel.package", "Installing localtunnel"},
      {"agents.claude.cli", "Installing Claude Code"},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(install_label(item_named(id)), label);
}

TEST(StartkitRedactTest, ValuesAfterKeyWordsAreMasked) {
  // The rows cover where a value starts and ends. "token, x" stays because a comma is neither a
  // separator nor white space, "token=," because the value would be empty. In access_token,
  // tokens, token2 and token_id a neighbouring letter, digit or underscore rules the key out,
  // while the bytes of a letter outside ASCII do not count as such a neighbour. In
  // token=a&secret=b the "&" ends the first value, and a later pass masks the second.
  const std::pair<std::string, std::string> cases[] = {
      {"token=abc rest", "token=*** rest"},
      {"TOKEN: abc def", "TOKEN: *** def"},
      {R"({"api_key":"k-1","x":1})", R"({"api_key":"***","x":1})"},
      {"password = 'a b' end", "password = '***' end"},
      {"token=a&secret=b", "token=***&secret=***"},
      {"the secret word", "the secret ***"},
      {"access_token=a tokens=b token2=c token_id=d",
       "access_token=a tokens=b token2=c token_id=d"},
      {"token, x", "token, x"},
      {"token=,", "token=,"},
      {"token=", "token="},
      {"token=\"\"", "token=\"\""},
      {"token: \"open ended", "token: \"***"},
      {"token=a token=b", "token=*** token=***"},
      {"\xc3\xa9token=a", "\xc3\xa9token=***"},
      {"nothing here", "nothing here"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(redact(text, kKeys), masked) << text;
  // The key is trimmed and matched in any case, yet the text keeps its own spelling of it.
  EXPECT_EQ(redact("Token=a", {"  TOKEN "}), "Token=***");
  EXPECT_EQ(redact("token=a", {"", "  "}), "token=a");
}

}  // namespace
}  // namespace qb::startkit
