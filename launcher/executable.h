#pragma once

// The program of a launch: a command text whose first word is checked, or resolved through the
// agent's stored executable or a search of PATH; a program found on PATH for the agent's own
// command is remembered as the agent's executable in settings.json.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agents/preferences/launcher.h"
#include "core/errors/chain.h"

namespace qb::launcher::executable {

// The first word of a command text and the bytes it took (with the white-space character that
// ended it), or none when the text holds no word. Outside quotes a backslash is an ordinary
// character; inside double quotes a backslash before a double quote or a backslash yields that
// character; inside single quotes everything is literal; an empty word is skipped.
std::optional<std::pair<std::string, std::size_t>> first_token(std::string_view command);

// Every word of a command text by the rules of first_token (an unterminated quote ends with the
// text; empty words are never produced).
std::vector<std::string> split_words(std::string_view text);

// `path` as one command word: wrapped in double quotes (backslashes doubled, double quotes
// escaped) when it holds white space or a quote, else unchanged. first_token reads it back.
std::string quote_program(std::string_view path);

// The command with its first word replaced by quote_program(path) and the rest kept as written
// (leading white space dropped). Error: "launch command is empty".
std::expected<std::string, errors::ChainError> replace_program(std::string_view command,
                                                               std::string_view path);

// The canonical path of an executable file. Errors: "agent executable does not exist: <path>"
// (with the system error), "agent executable is not a file: <canonical>", "agent executable is
// not executable: <canonical>" (one the user may not run).
std::expected<std::filesystem::path, errors::ChainError> check_file(
    const std::filesystem::path& path);

// The first executable regular file named `name` on PATH, or none.
std::optional<std::filesystem::path> search_path(std::string_view name);

// launcher.agents.<agent>.executable.path of settings.json when it is a string that is not blank,
// none otherwise, or the error of reading settings.json.
std::expected<std::optional<std::filesystem::path>, errors::ChainError> configured_executable(
    std::string_view agent);

// The preference remembered for a program found on PATH.
agents::preferences::AgentExecutablePreference from_path_scan(const std::filesystem::path& path);

// The command with its program resolved: an explicit path is checked and the text kept; a bare
// name of the agent's own program comes from its stored executable or PATH (and a PATH result is
// remembered); any other bare name comes from PATH. "Start-Process" is kept unchecked.
std::expected<std::string, errors::ChainError> resolve_command(std::string_view agent,
                                                               std::string_view command);

}  // namespace qb::launcher::executable
