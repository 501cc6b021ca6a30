#pragma once
// The record the log crash test appends: a sequence number and a large text, so that one append
// is a write long enough to be cut by a kill.

#include <cstdint>
#include <string>
#include <tuple>

#include "core/json/record.h"

namespace qb::testing {

struct LogRecord {
  std::uint64_t seq = 0;
  std::string text;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

}  // namespace qb::testing

template <>
struct qb::json::Describe<qb::testing::LogRecord> {
  using R = qb::testing::LogRecord;
  static constexpr std::string_view name = "LogRecord";
  static constexpr auto fields = std::tuple{field("seq", &R::seq), field("text", &R::text)};
};
