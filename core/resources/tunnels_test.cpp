/*
 * Checks the shipped tunnel providers, the choice of the start-failure hint and the treatment of
 * null and wrong types. Shipped records are fetched by id through a helper, while special shapes
 * are read from a single entry written in the test. Both helpers throw when they have nothing to
 * return, so a test stops there.
 */
#include "core/resources/tunnels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/resources/catalog_read.h"

namespace qb::resources {
namespace {

// The reference points into the static catalog and stays valid after the call.
const TunnelDef& shipped(std::string_view id) {
  for (const TunnelDef& tunnel : tunnel_defs()) {
    if (tunnel.id == id) return tunnel;
  }
  throw std::runtime_error("no tunnel " + std::string(id));
}

// For entries expected to read: a read error becomes an exception that carries the reader's
// message. Tests of failing entries call the reader directly instead.
TunnelDef read_one(const std::string& entry) {
  auto result = read_catalog<std::vector<TunnelDef>>("tunnels.json", "[" + entry + "]");
  if (!result) throw std::runtime_error(result.error());
  // Returns a copy, because the list it is taken from ends with this function.
  return result->at(0);
}

TEST(ResourcesTunnels, CatalogHoldsTheFiveProvidersInOrder) {
  std::vector<std::string> ids;
  for (const TunnelDef& tunnel : tunnel_defs()) ids.push_back(tunnel.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"none", "localtunnel", "cloudflare", "ngrok", "tailscale"}));

  const TunnelDef& localtunnel = shipped("localtunnel");
  EXPECT_EQ(localtunnel.display_name, "Local Tunnel");
  EXPECT_EQ(localtunnel.program, "npx");
  // The arguments end with "--port" and no value, so a port still has to follow them.
  EXPECT_EQ(localtunnel.args, (std::vector<std::string>{"localtunnel", "--port"}));
  EXPECT_EQ(localtunnel.dependency_id, "tunnel-localtunnel");
  EXPECT_EQ(shipped("cloudflare").args, (std::vector<std::string>{"tunnel", "run"}));
  EXPECT_EQ(shipped("tailscale").dependency_id, std::nullopt);

  for (std::string_view bare : {"none", "ngrok"}) {
    const TunnelDef& tunnel = shipped(bare);
    // These two carry nothing beyond id and display name; one field set by mistake is enough to
    // fail.
    EXPECT_FALSE(tunnel.program || tunnel.args || tunnel.dependency_id || tunnel.spawn_error_hint ||
                 tunnel.platform_overrides)
        << bare;
  }
  EXPECT_EQ(shipped("none").display_name, "None (local only)");
}

TEST(ResourcesTunnels, PlatformStringPrefersThePlatformOverride) {
  const std::string cloudflared = "Run Quillbay setup, or install cloudflared on PATH";
  struct Case {
    std::string id;
    Platform platform;
    std::optional<std::string> hint;
  };
  // The rows for ngrok and none expect no hint, since those entries have neither a hint of their
  // own nor overrides to take one from.
  const std::vector<Case> cases = {
      {"cloudflare", Platform::Windows, cloudflared},
      {"cloudflare", Platform::Linux, cloudflared},
      {"localtunnel", Platform::Windows, "Run Quillbay setup, or install Node/npx on PATH"},
      {"tailscale", Platform::Linux,
       "Install Tailscale, sign in, and make sure the tailscale CLI is on PATH"},
      {"ngrok", Platform::Windows, std::nullopt},
      {"none", Platform::Linux, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shipped(c.id).platform_string(c.platform), c.hint) << c.id;
  }

  // Only the override of the platform asked for counts, and only when it carries a hint.
  TunnelDef tunnel = read_one(R"({"id": "t", "display_name": "T", "spawn_error_hint": "own",
      "platform_overrides": {"windows": {"spawn_error_hint": "first"},
                             "windows": {"spawn_error_hint": "win", "program": "other"},
                             "linux": {"args": ["x"]}}})");
  // "windows" is given twice and the later one counts, so the hint is "win" and not "first".
  EXPECT_EQ(tunnel.platform_string(Platform::Windows), "win");
  // The linux override exists but holds only "args", which is skipped, so the entry's own hint is
  // used.
  EXPECT_EQ(tunnel.platform_string(Platform::Linux), "own");
  EXPECT_EQ(tunnel.program, std::nullopt);  // an override's program is not a field of it
  // Three overrides are written but two remain, as the repeated "windows" key fills one slot.
  EXPECT_EQ(tunnel.platform_overrides->size(), 2u);
}

// Null is accepted for optional fields only; the unknown "extra" is skipped.
TEST(ResourcesTunnels, NullReadsAsAbsentAndWrongTypesFail) {
  TunnelDef tunnel = read_one(R"({"id": "t", "display_name": "T", "program": null, "args": null,
                   "platform_overrides": null, "extra": 1})");
  EXPECT_FALSE(tunnel.program || tunnel.args || tunnel.platform_overrides);

  // In turn: a required field missing, a required field null, a string where a list belongs, and a
  // list where a map belongs.
  for (std::string entry : {R"({"id": "t"})", R"({"id": "t", "display_name": null})",
                            R"({"id": "t", "display_name": "T", "args": "npx"})",
                            R"({"id": "t", "display_name": "T", "platform_overrides": []})"}) {
    auto result = read_catalog<std::vector<TunnelDef>>("tunnels.json", "[" + entry + "]");
    ASSERT_FALSE(result.has_value()) << entry;
    EXPECT_TRUE(result.error().starts_with("Failed to parse tunnels.json: ")) << result.error();
  }
}

}  // namespace
}  // namespace qb::resources
