#pragma once

// The launch planner: how one agent CLI is started in a terminal (program, arguments,
// environment, working directory, launch id and title), for an agent alone, for an agent pointed
// at a stored model profile, or, for the built-in agent, the terminal dashboard program. It starts
// nothing and records nothing. Synchronous: it reads settings.json, the embedded catalogs and the
// profile files, and a profile launch that is meant to run writes the profile's settings files.
// Run it on the blocking-work pool.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "server/api/api_error.h"
#include "server/api/responses.h"

namespace qb::server::api::launch_plan {

// The input of a plan. None of the texts is trimmed or normalised by the planner.
struct AgentLaunchRequest {
  std::optional<std::string> agent{};  // id or alias; used only without a profile
  std::optional<std::string> profile_id{};
  std::optional<std::string> launch_target{};  // required with a profile
  std::optional<std::string> resume_session_id{};
  std::optional<std::string> terminal{};  // terminal id of the launch catalog's overrides
};

// Whether a profile launch writes its rendered settings files. A plan that is only shown to a
// client writes nothing; the environment still names the files a launch would write.
enum class SettingsFiles { Write, Skip };

struct AgentLaunchPlan {
  LauncherPlanResponse plan;
  // The secret values (provider keys, bridge tokens) that the plan's environment or arguments
  // carry; a plan shown to a client has them masked (masked_for_display).
  std::vector<std::string> secrets;
};

inline constexpr std::string_view kMaskedSecret = "********";

std::expected<AgentLaunchPlan, ApiError> plan_agent_launch(AgentLaunchRequest request,
                                                           SettingsFiles files);

// The plan with every secret replaced by kMaskedSecret: the value of every environment entry
// whose name marks a credential (KEY, TOKEN, SECRET, PASSWORD, CREDENTIAL, AUTH), and every
// occurrence of a known secret in other values and in the arguments.
LauncherPlanResponse masked_for_display(const AgentLaunchPlan& planned);

}  // namespace qb::server::api::launch_plan
