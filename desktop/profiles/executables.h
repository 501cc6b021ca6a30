#pragma once

// The executables of an agent as the launcher panel shows and changes them: the resolution view
// (the pinned and detected executables, the one in use, each with its update command), the
// newest published version of one executable, and the update command's form on this platform.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/agents/detection/availability.h"
#include "core/agents/detection/detection_file.h"
#include "core/json/json.h"

namespace qb::desktop::profiles {

// The compared part of a version text: from the first ASCII digit the longest run of ASCII
// letters, digits and "+-._", without "+-._" at either end; none when nothing is left.
std::optional<std::string> version_token(std::string_view text);

// Whether two version texts differ by their tokens; none when either has no token.
std::optional<bool> update_available(const std::optional<std::string>& installed,
                                     const std::optional<std::string>& latest);

// The newest npm version of the candidate's install (none for Homebrew, manual and app-bundled
// copies, or without a package) and whether it differs from the installed one, asking `npm`
// ("view <package> version"). Never fails; waits for npm at most 8 seconds.
boost::asio::awaitable<std::pair<std::optional<std::string>, std::optional<bool>>>
latest_version_for_candidate(std::string agent_id, agents::detection::AgentCandidate candidate,
                             std::string npm);

// The resolution view: agentId, configuredPath, selected, candidates (the configured candidate,
// then the detected ones, each executable once by realpath else path). Blocking.
json::Json executable_resolution(const std::string& agent_id,
                                 const agents::detection::AgentAvailability& availability);

// Whether the command text pipes something into a shell ("... | sh"): such a text runs only once
// the user has seen it and confirmed.
bool pipes_into_shell(std::string_view command);

// The error of a failed update: the first line that is not blank, of standard error first, then
// of standard output; "agent update failed" when there is none.
std::string update_failure_text(std::string_view err, std::string_view out);

}  // namespace qb::desktop::profiles
