#include <optional>
#include <string>

#include "desktop/profiles/commands.h"
#include "desktop/profiles/launch.h"

namespace qb::desktop::profiles {

namespace {

std::string text_arg(const json::Json& args, const char* key) {
  return args.at(key).get<std::string>();
}

Answer launched(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return json::Json(nullptr);
}

}  // namespace

Answer profiles_launch(const json::Json& args) {
  return launched(
      launch_profile(text_arg(args, "id"), text_arg(args, "launchTarget"), std::nullopt));
}

Answer profiles_launch_resume(const json::Json& args) {
  return launched(launch_profile(text_arg(args, "id"), text_arg(args, "launchTarget"),
                                 text_arg(args, "sessionId")));
}

Answer profiles_launch_direct(const json::Json& args) {
  return launched(launch_agent(text_arg(args, "agentId"), std::nullopt));
}

Answer profiles_launch_direct_resume(const json::Json& args) {
  return launched(launch_agent_resume(text_arg(args, "agentId"), text_arg(args, "sessionId")));
}

Answer profiles_launch_default(const json::Json&) {
  return launched(launch_default());
}

}  // namespace qb::desktop::profiles
