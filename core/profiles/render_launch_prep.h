#pragma once

// Preparing an agent launch with a model profile: load the profile, resolve how the agent
// reaches it (directly or through the local API bridge), render it, write the settings files
// into the profile's state directory and hand back the environment and arguments the caller
// adds to the agent process. Synchronous; blocks on file I/O.

#include <string>
#include <string_view>
#include <vector>

#include "core/profiles/agent_connection.h"
#include "core/profiles/profile.h"
#include "core/profiles/render.h"

namespace qb::profiles::render {

struct PreparedAgentLaunch {
  EnvList env;  // ends with QUILLBAY_LAUNCH_ID, QUILLBAY_PROFILE_ID, QUILLBAY_LAUNCH_TARGET
  std::vector<std::string> args;
};

// The agent ids a profile can be rendered for.
enum class LaunchTarget {
  Pi,
  Codex,
  Claude,
  Gemini,
  Opencode,
  QbAgent,
  CodexDesktop,
  ClaudeDesktop
};

// Exactly "pi", "codex", "claude", "gemini", "opencode", "qb-agent", "codex-desktop" or
// "claude-desktop"; otherwise "unsupported launch target: '<text>'".
std::expected<LaunchTarget, std::string> parse_launch_target(std::string_view text);

// The API kinds the agent speaks (agent_api_kinds).
std::vector<std::string> supported_api_kinds(std::string_view agent_id);

// A direct render: the profile's provider must be in the catalog, the agent must speak the
// kind, and the profile must enable it with a catalog endpoint of that kind.
RenderResult<RenderedAgentConfig> render_direct_launch(const ProfileDef& profile,
                                                       std::string_view agent_id,
                                                       std::string_view api_kind);

// A direct render without a bridge target, else the bridge launch.
RenderResult<RenderedAgentConfig> render_launch(const ProfileDef& profile,
                                                std::string_view agent_id,
                                                const AgentProfileConnection& connection);

// The whole launch preparation. Errors: "profile '<id>' not found", "profile '<id>' cannot
// launch agent '<agent>'", "failed to generate random bytes" (the OS error as its cause), and
// those of the render, the settings-file writer and the proxy step. A fresh random launch id
// each call.
RenderResult<PreparedAgentLaunch> prepare_agent_launch(std::string_view profile_id,
                                                       std::string_view agent_id);

// Removes every QUILLBAY_PROFILE_ID entry and appends one with the normalised profile id.
void push_profile_env(EnvList& env, std::string_view profile_id);

}  // namespace qb::profiles::render
