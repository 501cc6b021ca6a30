/*
 * Builds the table that maps an agent id to the functions listing its sessions: one for a single
 * workspace and, for some agents, one for several workspaces at once. Most entries wrap a plain
 * function of one workspace and drop the archived flag. Codex passes the flag on in both forms,
 * while opencode has both forms and ignores it. The map is made anew on each call, so the caller
 * owns it and can add or replace readers.
 */
#include "core/launch_sessions/readers.h"

#include "core/launch_sessions/claude.h"
#include "core/launch_sessions/codex.h"
#include "core/launch_sessions/cursor.h"
#include "core/launch_sessions/gemini.h"
#include "core/launch_sessions/opencode.h"
#include "core/launch_sessions/pi.h"
#include "core/launch_sessions/qb_agent.h"
#include "core/launch_sessions/qwen.h"

namespace qb::launch_sessions {

namespace {

using Path = std::filesystem::path;

// A reader of one workspace that has no archive of its own.
template <auto Read>
SessionReader per_workspace() {
  // The empty second member leaves this reader without a multi-workspace function. Read is a
  // template argument, so the lambda needs no capture.
  return {[](const Path& workspace, bool) { return Read(workspace); }, {}};
}

}  // namespace

std::map<std::string, SessionReader, std::less<>> builtin_session_readers() {
  std::map<std::string, SessionReader, std::less<>> readers;
  readers.emplace("pi", per_workspace<&pi::sessions_for_workspace>());
  readers.emplace("claude", per_workspace<&claude::sessions_for_workspace>());
  readers.emplace("cursor", per_workspace<&cursor::sessions_for_workspace>());
  readers.emplace("gemini", per_workspace<&gemini::sessions_for_workspace>());
  readers.emplace("qb-agent", per_workspace<&qb_agent::sessions_for_workspace>());
  readers.emplace("qwen-code", per_workspace<&qwen::sessions_for_workspace>());
  readers.emplace("codex", SessionReader{&codex::sessions_for_workspace,
                                         [](std::span<const Path> workspaces, bool archived) {
                                           return codex::sessions_for_workspaces(workspaces,
                                                                                 archived);
                                         }});
  readers.emplace("opencode",
                  SessionReader{[](const Path& workspace, bool) {
                                  // Views the one path as a span of length 1, so both members
                                  // share one function and the path is not copied.
                                  return opencode::sessions_for_workspace(std::span(&workspace, 1));
                                },
                                [](std::span<const Path> workspaces, bool) {
                                  return opencode::sessions_for_workspace(workspaces);
                                }});
  return readers;
}

}  // namespace qb::launch_sessions
