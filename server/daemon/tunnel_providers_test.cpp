#include "server/daemon/tunnel_providers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qb::server::daemon {
namespace {

const resources::TunnelDef& shipped(std::string_view id) {
  for (const auto& def : resources::tunnel_defs()) {
    if (def.id == id) return def;
  }
  throw std::runtime_error("no tunnel " + std::string(id));
}

config::Settings settings_of(const char* document) {
  return config::Settings::from_value(json::Json::parse(document));
}

TEST(CloudflareTunnel, PublicUrlDropsEveryLeadingScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"qb.example.com", "https://qb.example.com"},
      {"https://qb.example.com", "https://qb.example.com"},
      {"http://qb.example.com/", "https://qb.example.com/"},
      {"https://https://http://http://qb.example.com/x", "https://qb.example.com/x"},
      {"http://https://qb.example.com", "https://https://qb.example.com"},  // http after https only
  };
  for (const auto& [hostname, url] : cases) EXPECT_EQ(cloudflare_public_url(hostname), url);
}

TEST(CloudflareTunnel, RefusalsComeInOrderAndTheTokenTravelsOnlyInTheEnvironment) {
  const process::env::EnvMap env{{"PATH", "/usr/bin"}};
  struct Case {
    const char* settings;
    const char* error_start;
  };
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
  EXPECT_EQ(command->program, "/data/plugins/tunnel-cloudflare/bin/cloudflared");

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
  EXPECT_EQ(managed_binary_path("/d", "cloudflared.EXE", true), "/d/bin/cloudflared.EXE.exe");
}

TEST(LocaltunnelUrl, TakesTheFirstUrlOfTheService) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"your url is: https://quick-fox-12.loca.lt", "https://quick-fox-12.loca.lt"},
      {"  your url is: https://quick-fox-12.loca.lt., more", "https://quick-fox-12.loca.lt"},
      {"https://quick-fox-12.loca.lt,,", "https://quick-fox-12.loca.lt"},
      {"see https://example.com for help", std::nullopt},
      {"https://example.com and http://a.loca.lt", "http://a.loca.lt"},
      {"https://tunnel.localtunnel.me", "https://tunnel.localtunnel.me"},
      {"https://a.loca.lt\u00a0(ready)", "https://a.loca.lt"},  // Unicode white space ends it
      {"", std::nullopt},
  };
  for (const auto& [line, url] : cases) EXPECT_EQ(localtunnel_url(line), url) << line;
}

TEST(TailscaleUrls, TellThePublicUrlFromTheApprovalLink) {
  struct Case {
    const char* line;
    std::optional<std::string> public_url;
    std::optional<std::string> approval;
  };
  const Case cases[] = {
      {"Available on the internet: (https://host.tail1a2b.ts.net/)",
       "https://host.tail1a2b.ts.net/", std::nullopt},
      {"https://HOST.tail1a2b.TS.NET, ok.", "https://HOST.tail1a2b.TS.NET", std::nullopt},
      {"https://example.com/", std::nullopt, std::nullopt},
      {"https://ts.net", std::nullopt, std::nullopt},
      {"http://host.tail1a2b.ts.net", std::nullopt, std::nullopt},
      {"To enable, visit: https://login.tailscale.com/f/funnel?node=n1.", std::nullopt,
       "https://login.tailscale.com/f/funnel?node=n1"},
      {"https://login.tailscale.com/admin", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tailscale_public_url(c.line), c.public_url) << c.line;
    EXPECT_EQ(tailscale_approval_url(c.line), c.approval) << c.line;
  }
}

}  // namespace
}  // namespace qb::server::daemon
