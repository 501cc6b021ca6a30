#pragma once

// The session readers of the agents whose own session stores this program can read: "claude",
// "codex", "cursor", "gemini", "opencode", "pi", "qb-agent" and "qwen-code". The listing starts
// with these registered.

#include <map>
#include <string>

#include "core/launch_sessions/listing.h"

namespace qb::launch_sessions {

std::map<std::string, SessionReader, std::less<>> builtin_session_readers();

}  // namespace qb::launch_sessions
