/*
 * Sends events to the live capture sinks or, when there are none, to standard error. A capture
 * sink registers an entry in the shared State when built and removes it when destroyed; while one
 * exists, enabled accepts every level and write stores records instead of printing. Without one, a
 * fixed threshold of Info applies to every target.
 */
#include "core/logging/log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace qb::log {
namespace {

struct State {
  std::mutex mutex;
  std::vector<std::pair<const CaptureSink*, std::vector<Record>>> captures;
};

State& state() {
  static State s;
  return s;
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

}  // namespace

bool enabled(Level level, std::string_view /*target*/) {
  if (!state().captures.empty()) return true;
  return level >= Level::Info;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto& s = state();
  // The lock covers storing as well as printing, so all live sinks get concurrent events in the
  // same order.
  std::lock_guard lock(s.mutex);
  if (!s.captures.empty()) {
    Record record{level, std::string(target), std::string(message), std::vector<Field>(fields)};
    for (auto& [sink, records] : s.captures) records.push_back(record);
    return;
  }
  // Callers may come here without asking enabled, so the threshold is tested again.
  if (level < Level::Info) return;
  std::string line = fmt::format("{} {}: {}", level_name(level), target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.value);
  std::fprintf(stderr, "%s\n", line.c_str());
}

CaptureSink::CaptureSink() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.captures.emplace_back(this, std::vector<Record>{});
}

CaptureSink::~CaptureSink() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::erase_if(s.captures, [this](const auto& entry) { return entry.first == this; });
}

std::vector<Record> CaptureSink::records() const {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (const auto& [sink, records] : s.captures) {
    // Returns a copy made under the lock, so later writes do not change what the caller holds.
    if (sink == this) return records;
  }
  return {};
}

bool CaptureSink::contains(std::string_view text) const {
  auto all = records();
  return std::any_of(all.begin(), all.end(),
                     [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

}  // namespace qb::log
