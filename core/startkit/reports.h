#pragma once

// The item reports of the guided installation as the pure rules make them: the fresh report of
// an item, the report of a script's output line, the configuration and channel plugin checks, the
// manual guidance for the items the program cannot install by itself, and the install message.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/errors/chain.h"
#include "core/json/record.h"
#include "core/startkit/manifest.h"

namespace qb::startkit {

// What a detect or install script prints as its last JSON line.
struct ScriptOutput {
  std::string status;
  std::optional<std::string> version;
  std::optional<std::string> latest_version;
  std::optional<std::string> path;
  std::optional<std::string> message;
  std::vector<std::string> actions;
  std::optional<std::string> manual_command;
  std::optional<std::string> manual_url;
};

// The report of an item before anything ran: status "pending", no optional values.
StartkitItemReport base_report(const StartkitItem& item);
// The same with a status and a message.
StartkitItemReport item_report(const StartkitItem& item, StartkitItemStatus status,
                               std::string message);

// The status named by a script ("ok", "missing", "outdated", "broken", "needs_config",
// "blocked", "skipped"); every other text is "error".
StartkitItemStatus script_status(std::string_view text);

// The script's output line chosen and read: the last line of `out` that, trimmed, begins with
// "{". Errors: "parsing script JSON: <line>" over the reader's message; "script did not emit
// JSON", followed by ": " and `err` redacted with `redact_keys` when `err` is not blank.
std::expected<ScriptOutput, errors::ChainError> parse_script_output(
    std::string_view out, std::string_view err, const std::vector<std::string>& redact_keys);

StartkitItemReport report_from_script_output(const StartkitItem& item, ScriptOutput output);

// A "config" item: its settings_key followed through the settings objects to a non-blank text
// gives "ok"/"Configured", anything else "needs_config"/"Needs configuration"/["configure"].
StartkitItemReport check_config_item(const StartkitItem& item, const json::Json& settings);

// The channel plugins item from the number of selected and ready plugins.
StartkitItemReport channel_plugins_report(const StartkitItem& item, std::size_t selected,
                                          std::size_t ready);

// How a person installs an item by hand on a platform.
struct ManualHint {
  std::string message;
  std::optional<std::string> command;
  std::optional<std::string> url;
};
std::optional<ManualHint> manual_hint(const StartkitItem& item, std::string_view platform);

// For a "missing", "outdated", "broken" or "blocked" report of Git, Node.js, Tailscale or (off
// the managed toolchain) cloudflared: "blocked" with ["manual"] and the item's manual hint for
// the platform. Other reports come back unchanged.
StartkitItemReport apply_manual_guidance(StartkitItemReport report, const StartkitItem& item,
                                         const StartkitChoices& choices, std::string_view platform);

// Whether a dotted version (a leading "v" and a suffix after "-" or "+" ignored) is at least
// `minimum`; missing parts count as 0, parts that are not numbers as 0.
bool version_at_least(std::string_view version, std::string_view minimum);

// The running message of an item's install.
std::string install_label(const StartkitItem& item);

}  // namespace qb::startkit

namespace qb::json {

template <>
struct Describe<startkit::ScriptOutput> {
  using R = startkit::ScriptOutput;
  static constexpr std::string_view name = "ScriptOutput";
  static constexpr auto fields = std::tuple{
      field("status", &R::status),
      optional_field("version", &R::version),
      optional_field("latest_version", &R::latest_version),
      optional_field("path", &R::path),
      optional_field("message", &R::message),
      default_field("actions", &R::actions),
      optional_field("manual_command", &R::manual_command),
      optional_field("manual_url", &R::manual_url),
  };
};

}  // namespace qb::json
