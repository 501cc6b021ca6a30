#pragma once

// Reading other agents' session files: the first line of a file, a whole file as text, the
// recursive walk over JSON Lines files, the file-name rules, RFC 3339 times and the SHA-256
// project hash. Nothing here fails loudly: whatever cannot be read gives none.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json/json.h"

namespace qb::launch_sessions {

// The home folder whose agent folders (".codex", ".claude", ...) are read; none when it is not
// known (then no agent's files are read, rather than folders relative to the working folder).
std::optional<std::filesystem::path> agents_home();

// The first line of a regular file (up to and including the first line feed, or to the end),
// read through an 8192-byte buffer with no length limit; none when the file cannot be opened or
// read, is not a regular file, or the line is not valid UTF-8.
std::optional<std::string> read_first_line(const std::filesystem::path& file);

// The whole regular file as text; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& file);

// `text` parsed as one JSON document (depth-checked); none when it does not parse.
std::optional<json::Json> parse_json(std::string_view text);

// The string member `key` of `value`, or none when `value` is no object or the member is
// missing or not a string.
std::optional<std::string_view> string_member(const json::Json& value, std::string_view key);

// Whether the file name's extension (the text after its last "."; a name whose only dot is its
// first character has none) is exactly `extension`, case-sensitive and valid UTF-8.
bool has_extension(const std::filesystem::path& file, std::string_view extension);

// The file name without its extension, when that is valid UTF-8.
std::optional<std::string> utf8_stem(const std::filesystem::path& file);

// Calls `visit` for every entry named "*.jsonl" below `dir` (at any depth, in the order the file
// system lists them); a directory, or a link to one, is walked at once when it is met. A
// directory already on the way down (a link cycle) is not walked again. Entries that cannot be
// read are skipped; the result is the error of listing `dir` itself.
std::error_code walk_jsonl_files(const std::filesystem::path& dir,
                                 const std::function<void(const std::filesystem::path&)>& visit);

// Seconds since the Unix epoch (UTC, the offset applied, fractions dropped) of an RFC 3339
// date-time ("T", "t" or a blank between date and time; "Z", "z" or a numeric offset); none when
// the text does not parse or the instant lies before 1970.
std::optional<std::uint64_t> rfc3339_secs(std::string_view text);

// rfc3339_secs of the string member `key` of `value`; none when it is no string.
std::optional<std::uint64_t> rfc3339_member(const json::Json& value, std::string_view key);

// A time that is seconds or milliseconds since the epoch: above 10^12 it is taken as
// milliseconds and divided by 1000.
constexpr std::uint64_t seconds_from_secs_or_millis(std::uint64_t value) {
  return value > 1'000'000'000'000ULL ? value / 1000 : value;
}

// The SHA-256 digest of `text` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// Calls `line` for every line of `text` split at line feeds, a carriage return before a line
// feed dropped; a last line without a line feed counts.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view current = text.substr(0, end);
    if (end != std::string_view::npos && current.ends_with('\r')) current.remove_suffix(1);
    line(current);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace qb::launch_sessions
