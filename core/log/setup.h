#pragma once

// Installing the process-wide logging: the filter from the environment, a console output on
// standard output and a daily log file behind a non-blocking writer.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/log/filter.h"

namespace spdlog::sinks {
class sink;
}

namespace qb::log {

// The filter used when the environment sets none or an invalid one.
inline constexpr std::string_view kDefaultDirectives = "info,common=debug";
// The environment variable that holds the filter directives.
inline constexpr const char* kFilterEnvVar = "QUILLBAY_LOG";
// Log files are named "<prefix>.YYYY-MM-DD".
inline constexpr std::string_view kLogFilePrefix = "quillbay.log";

// The filter parsed from `value` (the environment's filter), or the default filter when the
// value is absent, blank or invalid.
Filter filter_from(const char* value);

// Console colours are on when standard output is a terminal and NO_COLOR holds no non-empty
// value: output taken into a file or a pipe never holds colour codes.
bool console_colours(const char* no_color, bool stdout_is_terminal);

// Sets up logging once per process: filter, console and a daily file in `dir` (left out silently
// when the folder cannot be created). Never reports an error; a second call changes nothing.
void init_logging(const std::filesystem::path& dir);

// Writes and flushes every line queued for the log file so far (no-op without a file).
void flush_log_file();

// Replaces the active filter and sinks unless logging is already installed; returns whether it
// installed them. Used by init_logging.
bool install(Filter filter, std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);

}  // namespace qb::log
