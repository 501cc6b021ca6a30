#pragma once

// What the chat reads out of the agent's JSON payloads: the session's modes (the "/mode" listing,
// the match of its argument, the header's mode label), the options of a permission request and
// the prompt text shown for it, and the plain text of message content. Pure functions; nothing
// here fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "tui/app/rows.h"

namespace qb::tui::app {

namespace mode {

struct ModeView {
  std::string source;  // "session_mode" or "config_option"
  std::string current;
  std::vector<ModeOption> options;  // at least one
  std::optional<std::string> config_id{};
  std::optional<std::string> name{};
};

std::optional<ModeView> view(const std::optional<json::Json>& value);
// The title, one numbered line per option (" *" after the current one) and the usage line.
std::optional<std::string> listing(const std::optional<json::Json>& value);
// The value of the option a "/mode" argument names: a 1-based number, else the first option
// whose value equals it or whose name equals it in any ASCII letter case.
std::optional<std::string> match_option(const std::optional<json::Json>& value,
                                        std::string_view argument);
// The name of the current option, else the current value itself.
std::optional<std::string> current_label(const std::optional<json::Json>& value);

}  // namespace mode

// A decimal number with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

namespace permission {

std::vector<PermissionOption> options(const json::Json& request);
// The option "/allow" answers with: by id or 1-based number when an argument is given, else the
// first option that is not a rejection (else the first option).
std::optional<std::string> choose_option(const json::Json& request,
                                         std::optional<std::string_view> argument);
// The transcript text of a permission request: title, numbered options and how to answer.
std::string prompt(std::string_view request_id, const json::Json& request);

}  // namespace permission

// The plain text of an ACP content value (strings, text blocks, nested content), none when empty.
std::optional<std::string> content_text(const json::Json* content);

}  // namespace qb::tui::app
