#pragma once

// Structured logging: every line has a level, a target (a "::"-separated module path such as
// "common::config") and a message, optionally followed by key/value fields.

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string key;
  std::string value;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// Whether a line of this level and target passes the active filter.
bool enabled(Level level, std::string_view target);

// Emits one line to every sink (when the filter lets it through). Fields are written after the
// message as key=value; the value of a field whose key names a secret (token, api key, password,
// secret, authorization, cookie, credential) is replaced by "[redacted]".
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// The text of one event as the sinks write it after the time stamp and level:
// "<target>: <message>" followed by " key=value" per field. Values that are empty or hold
// white space, quotes or backslashes are quoted with JSON-style escapes.
std::string format_event(std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Trace, target))
    write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug, target))
    write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info, target))
    write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn, target))
    write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error, target))
    write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}

// Collects every record written while it lives (whatever the filter says), for tests.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // Whether any captured message contains `text`.
  bool contains(std::string_view text) const;
};

}  // namespace qb::log
