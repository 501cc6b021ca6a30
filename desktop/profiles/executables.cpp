/*
 * Builds the launcher's view of an agent's executables and holds the text rules behind it:
 * comparing versions, choosing an update failure's message, and spotting commands that feed a
 * shell. The view is made from an availability result plus the stored pin, and leaves the newest
 * version null. That value comes from latest_version_for_candidate, which asks npm for one
 * candidate at a time.
 */
#include "desktop/profiles/executables.h"

#include <array>
#include <chrono>

#include "core/agents/detection/catalog.h"
#include "core/agents/detection/probe.h"
#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/text/unicode.h"

namespace qb::desktop::profiles {

namespace det = agents::detection;
using json::Json;

namespace {

constexpr auto kNpmLimit = std::chrono::seconds(8);

// The ASCII ranges are spelled out, so the locale has no say and a byte of a non-ASCII character
// ends the token.
bool version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

// Two links to one file share a realpath and so count as one executable. The result refers into
// the candidate, which must outlive it.
const std::string& key_of(const det::AgentCandidate& candidate) {
  return candidate.realpath ? *candidate.realpath : candidate.path;
}

Json nullable(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Upgrade is tried before install, in the same order as launcher_update_agent, so the command
// shown is the one that would run.
std::optional<std::string> update_command(const std::string& agent_id, const std::string& source) {
  if (auto upgrade = det::source_command(agent_id, source, "upgrade")) return upgrade;
  return det::source_command(agent_id, source, "install");
}

Json candidate_view(const std::string& agent_id, const det::AgentCandidate& candidate,
                    bool selected) {
  Json view = json::object_with_room(10);
  view["path"] = candidate.path;
  view["realpath"] = nullable(candidate.realpath);
  view["version"] = nullable(candidate.version);
  // These two stay null because building the view does not ask npm.
  view["latestVersion"] = nullptr;
  view["updateAvailable"] = nullptr;
  view["source"] = candidate.source;
  view["sourceLabel"] = candidate.source_label;
  view["rank"] = candidate.rank;
  view["selected"] = selected;
  view["updateCommand"] = nullable(update_command(agent_id, candidate.source));
  return view;
}

}  // namespace

// For "v2.1.0-beta.3." the first digit is at index 1, the run reaches the end of the text, and the
// last dot is cut, giving "2.1.0-beta.3".
std::optional<std::string> version_token(std::string_view text) {
  const auto digit = text.find_first_of("0123456789");
  if (digit == std::string_view::npos) return std::nullopt;
  std::size_t end = digit;
  while (end < text.size() && version_char(text[end])) ++end;
  std::string_view token = text.substr(digit, end - digit);
  constexpr std::string_view kEdges = "+-._";
  // The token starts with a digit, so only its end can need trimming.
  while (!token.empty() && kEdges.find(token.back()) != std::string_view::npos)
    token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<bool> update_available(const std::optional<std::string>& installed,
                                     const std::optional<std::string>& latest) {
  if (!installed || !latest) return std::nullopt;
  const auto a = version_token(*installed);
  const auto b = version_token(*latest);
  if (!a || !b) return std::nullopt;
  // Versions are not ordered: installed 0.48.0 against published 0.47.0 also gives true.
  return *a != *b;
}

// The parameters are taken by value because the coroutine still reads them after it has been
// suspended.
boost::asio::awaitable<std::pair<std::optional<std::string>, std::optional<bool>>>
latest_version_for_candidate(std::string agent_id, det::AgentCandidate candidate, std::string npm) {
  using Answer = std::pair<std::optional<std::string>, std::optional<bool>>;
  const std::string& source = candidate.source;
  if (source == "homebrew_cask" || source == "homebrew_formula" || source == "manual_path" ||
      source == "app_bundled")
    co_return Answer{};
  // A package recorded on the candidate wins over the catalog's, so a fork is compared with its
  // own releases.
  std::optional<std::string> package =
      candidate.package ? candidate.package : det::source_package(agent_id, source);
  if (!package) co_return Answer{};
  std::vector<std::string> args{"view", *package, "version"};
  const auto lines = co_await det::command_output_lines(std::move(npm), std::move(args), kNpmLimit);
  std::optional<std::string> latest;
  // No output leaves `latest` empty, and then the update answer is empty too.
  if (!lines.empty()) latest = lines.front();
  co_return Answer{latest, update_available(candidate.version, latest)};
}

Json executable_resolution(const std::string& agent_id,
                           const det::AgentAvailability& availability) {
  namespace prefs = agents::preferences;
  const auto pinned = prefs::executable_preference(prefs::load_agents_prefs(), agent_id);
  // With nothing selected the key stays empty and equals no candidate's key, so no entry is
  // marked.
  const std::optional<std::string> selected_key =
      availability.selected ? std::optional(key_of(*availability.selected)) : std::nullopt;
  Json candidates = Json::array();
  std::vector<std::string> keys;
  const auto add = [&](const det::AgentCandidate& candidate) {
    const std::string& key = key_of(candidate);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(key);
    candidates.push_back(candidate_view(agent_id, candidate, key == selected_key));
  };
  // The preferred candidate goes first, so when detection found the same file, its entry is the
  // one kept.
  if (availability.preferred) add(*availability.preferred);
  for (const auto& candidate : availability.detection.candidates) add(candidate);

  Json view = json::object_with_room(4);
  view["agentId"] = agent_id;
  // This comes from the stored pin rather than a candidate, so it can be shown even when
  // `preferred` is empty.
  view["configuredPath"] = pinned ? Json(text::path_display(pinned->path)) : Json(nullptr);
  // Built on its own, so it does not depend on the selected executable also being in the list.
  view["selected"] = availability.selected ? candidate_view(agent_id, *availability.selected, true)
                                           : Json(nullptr);
  view["candidates"] = std::move(candidates);
  return view;
}

std::string update_failure_text(std::string_view err, std::string_view out) {
  for (const std::string_view stream : {err, out}) {
    const auto lines = det::output_lines(stream);
    if (!lines.empty()) return lines.front();
  }
  return "agent update failed";
}

// Looks at the first word after each single bar. In "curl ... | sudo /bin/sh -s" the "sudo " is
// dropped, the word is "/bin/sh" and its last path part "sh" matches.
bool pipes_into_shell(std::string_view command) {
  constexpr std::array<std::string_view, 6> kShells = {"sh", "bash", "zsh", "dash", "ksh", "fish"};
  std::size_t bar = command.find('|');
  while (bar != std::string_view::npos) {
    std::string_view rest = command.substr(bar + 1);
    if (rest.starts_with('|')) {  // "||" is no pipe
      // Both bars are skipped; going on from bar + 1 would take the second one for a pipe.
      bar = command.find('|', bar + 2);
      continue;
    }
    rest = text::trim_unicode_whitespace(rest);
    if (rest.starts_with("sudo ")) rest = text::trim_unicode_whitespace(rest.substr(5));
    // Cutting at separators as well as blanks finds the name in "| sh; ls" too. Without any of
    // them the whole rest is the word.
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t;&|"));
    const std::string_view name =
        word.substr(word.rfind('/') == std::string_view::npos ? 0 : word.rfind('/') + 1);
    if (std::find(kShells.begin(), kShells.end(), name) != kShells.end()) return true;
    // A later stage may be the shell, so the search goes on to the next bar.
    bar = command.find('|', bar + 1);
  }
  return false;
}

}  // namespace qb::desktop::profiles
