#pragma once

// Which program an agent runs as, and with which environment: the built-in node agent, an npm
// adapter run by node from the managed plugins prefix, a detected executable, or the agent's own
// program found on the search path. An agent whose program is nowhere to be found is reported as
// not installed; nothing is installed here by running an installer script.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agents/detection/detection_file.h"
#include "core/agents/install/error.h"
#include "core/process/env/env.h"
#include "core/resources/agent_def.h"

namespace qb::agents::runtime {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct AgentCommand {
  std::string program;  // "node", an executable path, or the catalog's bare program name
  std::vector<std::string> args;
  std::optional<agents::detection::AgentCandidate> executable;  // the agent's own CLI, when found
};

// What resolution reads of the machine, replaceable in tests. install_mode and which may block
// on files; resolve_agent_command calls them on the blocking pool.
struct ResolveContext {
  std::function<const resources::AgentDef*(std::string_view id)> agent_def;
  std::function<std::optional<std::string>(const char* name)> getenv;
  // "managed" or "system", from the current settings.
  std::function<std::string()> install_mode;
  std::function<boost::asio::awaitable<std::optional<agents::detection::AgentCandidate>>(
      std::string agent_id, std::string mode)>
      find_executable;
  std::function<boost::asio::awaitable<std::expected<std::string, install::InstallError>>(
      std::string agent_id, std::string npm_package, std::optional<std::string> bin_name)>
      ensure_installed;
  std::function<bool(std::string_view program)> which;
};

// The catalog, this process's environment, the settings, the availability check, the managed
// npm prefix and `which_program`.
ResolveContext default_resolve_context();

// Errors: "No resource definition for agent '<id>'", "QUILLBAY_QB_AGENT_PATH is not a file: <v>",
// "built-in agent '<id>' declares no npm package", the managed-toolchain and not-installed texts,
// and the install errors (chained).
boost::asio::awaitable<std::expected<AgentCommand, std::string>> resolve_agent_command(
    std::string agent_id, const ResolveContext& ctx);
boost::asio::awaitable<std::expected<AgentCommand, std::string>> resolve_agent_command(
    std::string agent_id);

// The agent's selected executable from the availability check (cached detection, the user's
// preference); when they select nothing, from a search of this machine's places that runs no
// program, while the detection scan (versions probed, agents.detected.json written) runs in a
// task of its own. A failed check counts as not found.
boost::asio::awaitable<std::optional<agents::detection::AgentCandidate>> find_agent_executable(
    std::string agent_id, std::string install_mode);

// Whether "which <program>" would succeed with `path_value` as its search path: a name with a
// "/" names an executable regular file itself; a bare name is searched in the folders of the
// search path, an empty folder standing for the current one. Looks at the file system only.
bool found_on_path(std::string_view program, std::string_view path_value);

// found_on_path on the search path of the child environment.
bool which_program(std::string_view program);

// The search path (platform::kPathName) for an agent with a known executable: its folder, then
// every folder of the child environment's search path.
std::optional<std::string> agent_path_value(const std::optional<std::string>& executable_path,
                                            const process::env::EnvMap& child_env);

// ("CODEX_PATH", executable path) for codex with a found executable, unless the child
// environment or the caller's list already names CODEX_PATH in any letter case.
std::optional<std::pair<std::string, std::string>> codex_path_env(
    std::string_view agent_id, const std::optional<std::string>& executable_path,
    const process::env::EnvMap& child_env, const EnvList& caller_env);

// For a built-in agent: QUILLBAY_AGENT_DIR = <data dir>/agents/<id> and QUILLBAY_DATA_DIR =
// <data dir> replace earlier entries of those names. Other agents: unchanged.
void builtin_agent_dirs_env(EnvList& env, std::string_view agent_id);
void builtin_agent_dirs_env(EnvList& env, const resources::AgentDef* def,
                            const std::filesystem::path& data_dir);

// QUILLBAY_PROFILE_ID = the normalised profile id, replacing earlier entries of that name.
void push_profile_env(EnvList& env, std::optional<std::string_view> profile_id);

// False for "off", "none", "direct" and "default" (trimmed, ASCII case ignored); true otherwise,
// the empty selection included.
bool is_explicit_choice(std::string_view selection);

}  // namespace qb::agents::runtime
