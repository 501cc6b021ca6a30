/*
 * Routes each event to one of three places: the live capture sinks, the installed spdlog logger,
 * or standard error while no logger is installed. All of this rests on one process-wide State. A
 * non-zero capture count makes enabled accept everything and makes write store records instead of
 * printing them; otherwise the filter decides and format_event builds the text. install succeeds
 * once, swapping in the filter and logger, and readers pick both up through atomic shared pointers
 * without taking the mutex.
 */
#include "core/log/log.h"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>

#include "core/log/setup.h"
#include "core/util/mutex.h"

namespace qb::log {
namespace {

struct State {
  util::Mutex mutex;
  std::vector<std::pair<const CaptureSink*, std::vector<Record>>> captures GUARDED_BY(mutex);
  // Follows the size of captures. It is changed under the mutex but read without it, so the usual
  // logging path skips the lock when nothing is capturing.
  std::atomic<int> capture_count{0};
  std::atomic<bool> installed{false};
  // Lines written before install are judged by the default directives. A reader's loaded shared
  // pointer keeps its filter alive even if install replaces it meanwhile.
  std::atomic<std::shared_ptr<const Filter>> filter{
      std::make_shared<const Filter>(*Filter::parse(kDefaultDirectives))};
  std::atomic<std::shared_ptr<spdlog::logger>> logger;
};

State& state() {
  static State s;
  return s;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

bool names_secret(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {"token", "secret", "password", "passwd", "authorization", "cookie",
                                "credential", "api_key", "apikey", "api-key"}) {
    // A match anywhere in the lower-cased key counts: "bridge_token" and "Authorization" are
    // caught, while plain "key" is not.
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  return std::any_of(value.begin(), value.end(), [](char c) {
    // Without the cast a byte such as 0xC3 would be negative where char is signed, pass the <=
    // 0x20 test and force quotes around plain UTF-8 text.
    return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\\' || c == 0x7f;
  });
}

// The quoted form of a field value. Not shared with the JSON writer or toml_basic_string, whose
// rules differ: only \n, \r and \t get short escapes here (\b and \f are \u0008 and \u000c),
// DEL is escaped (JSON keeps it), hex digits are lower case (TOML's are upper case) and bytes that
// are not UTF-8 are written as they are rather than replaced, so the line shows what was logged.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string format_event(std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
  std::string out;
  out.reserve(target.size() + message.size() + 2 + fields.size() * 16);
  out.append(target);
  out += ": ";
  out.append(message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    const std::string_view value = names_secret(f.key) ? "[redacted]" : std::string_view(f.value);
    if (needs_quotes(value)) {
      append_quoted(out, value);
    } else {
      out.append(value);
    }
  }
  return out;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  if (s.capture_count.load(std::memory_order_acquire) > 0) return true;
  return s.filter.load(std::memory_order_acquire)->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto& s = state();
  if (s.capture_count.load(std::memory_order_acquire) > 0) {
    util::MutexLock lock(s.mutex);
    // The count was read before the lock was taken, so the last sink may have gone since; the line
    // then takes the normal path below.
    if (!s.captures.empty()) {
      Record record{level, std::string(target), std::string(message), std::vector<Field>(fields)};
      for (auto& entry : s.captures) entry.second.push_back(record);
      return;
    }
  }
  // Direct callers of write have not gone through enabled, so the filter is applied here too.
  if (!s.filter.load(std::memory_order_acquire)->enabled(level, target)) return;
  const std::string text = format_event(target, message, fields);
  if (auto logger = s.logger.load(std::memory_order_acquire)) {
    // The text goes in as a finished string view, not as a format string, so braces in a message
    // are printed as they are.
    logger->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
    return;
  }
  // Before logging is installed, lines go to standard error.
  std::fprintf(stderr, "%s %s\n", level_name(level), text.c_str());
}

bool install(Filter filter, std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
  auto& s = state();
  bool expected = false;
  if (!s.installed.compare_exchange_strong(expected, true)) return false;
  auto logger = std::make_shared<spdlog::logger>("quillbay", sinks.begin(), sinks.end());
  // spdlog's own level defaults to info, which would drop debug lines that the filter has let
  // through.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  // Filter first, then logger: a line written between the two stores is judged by the new filter
  // but still goes to standard error.
  s.filter.store(std::make_shared<const Filter>(std::move(filter)), std::memory_order_release);
  s.logger.store(logger, std::memory_order_release);
  // Code that logs through spdlog directly reaches the same sinks.
  spdlog::set_default_logger(logger);
  return true;
}

CaptureSink::CaptureSink() {
  auto& s = state();
  util::MutexLock lock(s.mutex);
  s.captures.emplace_back(this, std::vector<Record>{});
  s.capture_count.fetch_add(1, std::memory_order_release);
}

CaptureSink::~CaptureSink() {
  auto& s = state();
  util::MutexLock lock(s.mutex);
  std::erase_if(s.captures, [this](const auto& entry) { return entry.first == this; });
  s.capture_count.fetch_sub(1, std::memory_order_release);
}

std::vector<Record> CaptureSink::records() const {
  auto& s = state();
  util::MutexLock lock(s.mutex);
  for (const auto& [sink, records] : s.captures) {
    if (sink == this) return records;
  }
  return {};
}

bool CaptureSink::contains(std::string_view text) const {
  // The search runs on a copy, so the lock is not held during it; only messages are looked at, not
  // targets or fields.
  auto all = records();
  return std::any_of(all.begin(), all.end(),
                     [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

}  // namespace qb::log
