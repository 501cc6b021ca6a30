/*
 * Checks how the cloudflared command is built and where a managed program's file lies, without
 * starting a process. Settings are parsed from short JSON texts and combined with the catalog's
 * real cloudflare entry, so the expected program, arguments and folder depend on that entry as
 * well as on the code. The start coroutines themselves are not run here.
 */
#include "server/daemon/tunnel_providers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qb::server::daemon {
namespace {

const resources::TunnelDef& shipped(std::string_view id) {
  for (const auto& def : resources::tunnel_defs()) {
    if (def.id == id) return def;
  }
  // A missing catalog entry ends the test with an exception that names it, as there is nothing a
  // reference could be bound to.
  throw std::runtime_error("no tunnel " + std::string(id));
}

config::Settings settings_of(const char* document) {
  return config::Settings::from_value(json::Json::parse(document));
}

TEST(CloudflareTunnel, RefusalsComeInOrderAndTheTokenTravelsOnlyInTheEnvironment) {
  const process::env::EnvMap env{{"PATH", "/usr/bin"}};
  struct Case {
    const char* settings;
    const char* error_start;
  };
  // Each document gets one check further than the last or varies the same refusal: no token, an
  // empty token, a token without a hostname, then a hostname of blanks.
  const Case refusals[] = {
      {R"({})", "cloudflare token not set: set tunnel.cloudflare.tunnel_token in settings.json"},
      {R"({"tunnel":{"cloudflare":{"tunnel_token":""}}})", "cloudflare token not set"},
      {R"({"tunnel":{"cloudflare":{"tunnel_token":"t"}}})",
       "cloudflare hostname not set: set tunnel.cloudflare.hostname in settings.json (e.g. "},
      {R"({"tunnel":{"cloudflare":{"tunnel_token":"t","hostname":"  "}}})",
       "cloudflare hostname not set"},
  };
  for (const auto& c : refusals) {
    auto command = cloudflare_command(settings_of(c.settings), shipped("cloudflare"), env, "/p");
    // Fatal, because the next line reads error(), which must not be called on a result that holds
    // a value.
    ASSERT_FALSE(command.has_value()) << c.settings;
    EXPECT_TRUE(command.error().starts_with(c.error_start)) << command.error();
  }

  // A token of blanks is set and passed unchanged.
  auto command = cloudflare_command(
      settings_of(R"({"tunnel":{"cloudflare":{"tunnel_token":"  ","hostname":"h.example.com"}}})"),
      shipped("cloudflare"), env, "/p");
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(command->program, "cloudflared");
  EXPECT_EQ(command->args, (std::vector<std::string>{"tunnel", "run"}));
  // The environment given holds only PATH, so the token must come after it as the last entry.
  EXPECT_EQ(command->env.back(), (std::pair<std::string, std::string>{"TUNNEL_TOKEN", "  "}));
  EXPECT_TRUE(std::ranges::none_of(command->args, [](const auto& a) { return a == "  "; }));
  EXPECT_EQ(command->out, process::Stdio::Null);
}

TEST(CloudflareTunnel, ManagedModeRunsTheInstalledProgram) {
  auto command = cloudflare_command(
      settings_of(R"({"startkit":{"toolchain_mode":"managed"},)"
                  R"("tunnel":{"cloudflare":{"tunnel_token":"t","hostname":"h"}}})"),
      shipped("cloudflare"), {}, "/data/plugins");
  ASSERT_TRUE(command.has_value()) << command.error();
  // The folder "tunnel-cloudflare" is the catalog entry's dependency id, joined to the plugins
  // folder.
  EXPECT_EQ(command->program, "/data/plugins/tunnel-cloudflare/bin/cloudflared");

  // A copy, so that removing the dependency id leaves the shared catalog entry as it was for other
  // tests.
  resources::TunnelDef no_dependency = shipped("cloudflare");
  no_dependency.dependency_id.reset();
  auto refused = cloudflare_command(
      settings_of(R"({"startkit":{"toolchain_mode":"managed"},)"
                  R"("tunnel":{"cloudflare":{"tunnel_token":"t","hostname":"h"}}})"),
      no_dependency, {}, "/data/plugins");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cloudflare managed dependency is not configured");
}

TEST(ManagedBinary, AddsTheWindowsSuffixOnce) {
  EXPECT_EQ(managed_binary_path("/d", "cloudflared", false), "/d/bin/cloudflared");
  EXPECT_EQ(managed_binary_path("/d", "cloudflared", true), "/d/bin/cloudflared.exe");
  EXPECT_EQ(managed_binary_path("/d", "cloudflared.exe", true), "/d/bin/cloudflared.exe");
  // The suffix test respects case, so an upper-case ending does not count and ".exe" is added
  // after it.
  EXPECT_EQ(managed_binary_path("/d", "cloudflared.EXE", true), "/d/bin/cloudflared.EXE.exe");
}

}  // namespace
}  // namespace qb::server::daemon
