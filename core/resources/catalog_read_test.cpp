/*
 * Reads the catalogs listed in a table into their record types and checks that each read succeeds
 * and yields entries, then checks the error text for a path that is absent and for a file that is
 * no catalog. Both tests go through read_embedded_catalog, whose result holds either the value or
 * a message.
 */
#include "core/resources/catalog_read.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/resources/agent_def.h"
#include "core/resources/agent_launch.h"
#include "core/resources/mcp_tools.h"
#include "core/resources/plugins.h"
#include "core/resources/pty_env.h"
#include "core/resources/tunnels.h"

namespace qb::resources {
namespace {

// A catalog that does not read is a defect of the build: it fails here rather than at run time,
// where the program would go on without it.
TEST(ResourcesCatalogs, EveryEmbeddedCatalogReads) {
  struct Catalog {
    std::string file;
    std::function<std::expected<std::size_t, std::string>()> read;
  };
  // Reduces a read result of whichever container type to its entry count, so that one table can
  // hold them all; a failure keeps its message.
  auto entries = [](auto value) -> std::expected<std::size_t, std::string> {
    if (!value) return std::unexpected(value.error());
    return value->size();
  };
  const Catalog catalogs[] = {
      {"agents.json",
       [&] { return entries(read_embedded_catalog<std::vector<AgentDef>>("agents.json")); }},
      {"agent-launch.json",
       [&] { return entries(read_embedded_catalog<AgentLaunchCatalog>("agent-launch.json")); }},
      {"plugins.json",
       [&] { return entries(read_embedded_catalog<std::vector<PluginDef>>("plugins.json")); }},
      {"mcp-tools.json",
       [&] { return entries(read_embedded_catalog<std::vector<McpToolDef>>("mcp-tools.json")); }},
      {"tunnels.json",
       [&] { return entries(read_embedded_catalog<std::vector<TunnelDef>>("tunnels.json")); }},
      {"pty-env.json",
       [&]() -> std::expected<std::size_t, std::string> {
         // This record holds two tables, so it counts as empty only when both env and themes are.
         auto env = read_embedded_catalog<PtyEnvDef>("pty-env.json");
         if (!env) return std::unexpected(env.error());
         return env->env.size() + env->themes.size();
       }},
  };
  for (const Catalog& c : catalogs) {
    auto read = c.read();
    // A failed read ends the test here, before *read is dereferenced; catalogs later in the table
    // are then not tried.
    ASSERT_TRUE(read) << read.error();
    EXPECT_GT(*read, 0u) << c.file << " is empty";
  }
}

TEST(ResourcesCatalogs, MissingAndBrokenFilesAreErrorsWithTheFileName) {
  auto missing = read_embedded_catalog<std::vector<PluginDef>>("absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to parse absent.json: no such file");
  // README.md is embedded, so this gets past the missing-file case and fails in the parser. Only
  // the start of the message is compared.
  auto broken = read_embedded_catalog<std::vector<PluginDef>>("README.md");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to parse README.md: expected value at line 1"))
      << broken.error();
}

}  // namespace
}  // namespace qb::resources
