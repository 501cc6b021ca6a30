// The readers of the catalogs compiled into the program, on arbitrary text: the first byte picks
// the catalog (agents, launch overrides, MCP tools, plugins, tunnels, PTY environment, the agent
// source catalog in TOML, the provider manifest or one provider file), the rest is its text.
// A catalog that reads is then used the way the program uses it: launch commands, arguments,
// environment and resume plans of every agent, the MCP tool list, source lookups.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/detection/catalog.h"
#include "core/json/json.h"
#include "core/profiles/catalog.h"
#include "core/resources/agents.h"
#include "core/resources/catalog_read.h"
#include "core/resources/embedded.h"
#include "core/resources/launch.h"
#include "core/resources/launch_shell.h"
#include "core/resources/mcp_tools.h"
#include "core/resources/plugins.h"
#include "core/resources/pty_env.h"
#include "core/resources/tunnels.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
namespace res = resources;

template <class T>
std::optional<T> read(std::string_view name, std::string_view text) {
  auto value = res::read_catalog<T>(name, text);
  if (!value) {
    fuzz::check(value.error().starts_with("Failed to parse " + std::string(name) + ": "),
                "a catalog error names its file");
    return std::nullopt;
  }
  return std::move(*value);
}

// Everything the launchers derive from one agent definition and its launch entry.
void launch(const res::AgentDef& agent, const res::AgentLaunchConfig* entry) {
  for (auto platform : {res::Platform::Linux, res::Platform::Windows}) {
    for (res::TerminalId terminal : {res::TerminalId{}, res::TerminalId{"tmux"}}) {
      (void)res::supports_platform(agent, platform);
      const std::string command = res::launch_command(agent, entry, terminal, platform);
      const auto args = res::launch_args(agent, entry, terminal, platform);
      (void)res::launch_env(agent, entry, terminal, platform);
      (void)res::desktop_start_process_target(agent, platform);
      for (auto shell : {res::ShellKind::Posix, res::ShellKind::PowerShell, res::ShellKind::Cmd}) {
        (void)res::shell_command_line(shell, command, args);
        if (agent.resume_template) {
          (void)res::fill_resume_template(shell, *agent.resume_template, "/work/app", "sess-1");
        }
      }
      (void)res::posix_launch_argv(command, args, "/bin/sh");
      if (auto plan = res::resume_command(agent, entry, "sess-1", terminal, platform)) {
        for (const auto& arg : plan->args) {
          fuzz::check(arg.find("{session_id}") == std::string::npos,
                      "a resume plan has every session id placeholder replaced");
        }
      }
    }
  }
}

void agent_catalog(std::string_view text) {
  auto defs = read<std::vector<res::AgentDef>>("agents.json", text);
  if (!defs) return;
  for (const auto& def : *defs) {
    launch(def, nullptr);
    (void)res::find_agent_def(*defs, def.id);
    (void)res::acp_agent_def(*defs, def.id);
  }
}

void launch_overrides(std::string_view text) {
  auto catalog = read<res::AgentLaunchCatalog>("agent-launch.json", text);
  if (!catalog) return;
  for (const auto& [name, entry] : *catalog) {
    const res::AgentDef* agent = res::find_agent_def(name);
    launch(agent ? *agent : res::agent_defs().front(), &entry);
  }
}

void source_catalog(std::string_view text) {
  auto catalog = agents::detection::parse_source_catalog(text);
  if (!catalog) {
    (void)catalog.error().chained();
    return;
  }
  for (const auto& [id, spec] : catalog->agents) {
    auto found = agents::detection::command_spec(*catalog, id);
    fuzz::check(found.has_value() && *found == spec, "a catalog agent's spec is its entry");
    for (const auto& [source, entry] : spec.sources) (void)spec.package_for(source);
    (void)spec.package_for("npm_global");
  }
}

// The provider catalog with `manifest` as its manifest, or with `provider` standing for every
// provider file the embedded manifest names.
void providers(std::optional<std::string_view> manifest, std::optional<std::string_view> provider) {
  const auto embedded = [](std::string_view file) {
    return res::embedded_file("providers/" + std::string(file));
  };
  const std::string_view manifest_text = manifest ? *manifest : *embedded("manifest.json");
  auto loaded = profiles::catalog::load_catalog(
      manifest_text, [&](std::string_view file) -> std::optional<std::string_view> {
        if (provider) return *provider;
        return embedded(file);
      });
  if (loaded) (void)profiles::catalog::picker_json(*loaded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::quiet_logging();
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      agent_catalog(text);
      break;
    case 1:
      launch_overrides(text);
      break;
    case 2:
      if (auto tools = read<std::vector<res::McpToolDef>>("mcp-tools.json", text)) {
        (void)res::mcp_tool_list(*tools, json::Json::array({"codex", "claude"}));
      }
      break;
    case 3:
      (void)read<std::vector<res::PluginDef>>("plugins.json", text);
      break;
    case 4:
      (void)read<std::vector<res::TunnelDef>>("tunnels.json", text);
      break;
    case 5:
      (void)read<res::PtyEnvDef>("pty-env.json", text);
      break;
    case 6:
      source_catalog(text);
      break;
    case 7:
      providers(text, std::nullopt);
      break;
    default:
      providers(std::nullopt, text);
      break;
  }
  return 0;
}
