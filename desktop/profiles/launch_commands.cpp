/*
 * Reads the JSON arguments of the launch commands, calls the matching launch procedure and turns
 * its outcome into an Answer.
 */
#include <optional>
#include <string>

#include "desktop/profiles/args.h"
#include "desktop/profiles/commands.h"
#include "desktop/profiles/launch.h"

namespace qb::desktop::profiles {

namespace {

// A launch has no data to return, so success becomes JSON null; a failure passes its text on
// unchanged.
Answer launched(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return json::Json(nullptr);
}

}  // namespace

Answer profiles_launch(const json::Json& args) {
  return launched(
      launch_profile(args::text(args, "id"), args::text(args, "launchTarget"), std::nullopt));
}

Answer profiles_launch_resume(const json::Json& args) {
  return launched(launch_profile(args::text(args, "id"), args::text(args, "launchTarget"),
                                 args::text(args, "sessionId")));
}

Answer profiles_launch_direct(const json::Json& args) {
  return launched(launch_agent(args::text(args, "agentId"), std::nullopt));
}

// Goes through launch_agent_resume, which resolves an alias first; profiles_launch_direct hands
// the id over as given.
Answer profiles_launch_direct_resume(const json::Json& args) {
  return launched(launch_agent_resume(args::text(args, "agentId"), args::text(args, "sessionId")));
}

Answer profiles_launch_default(const json::Json&) {
  return launched(launch_default());
}

}  // namespace qb::desktop::profiles
