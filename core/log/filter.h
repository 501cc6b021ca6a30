#pragma once

// The event filter: a default level plus levels for target prefixes, written as directives
// separated by commas, for example "info,common=debug" or "warn,common::config=trace,server=off".
//
// A directive is a level name (the default for every target), "target=level", or a bare target
// (every level of that target). Level names are trace, debug, info, warn, error and off, in
// any letter case. A target prefix matches a target equal to it or beginning with it followed
// by "::"; the longest matching prefix decides, and a later directive for the same prefix (or
// a later default) replaces an earlier one. Targets matched by no directive use the default,
// which is off when no directive names one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"

namespace qb::log {

// The least level a directive lets through; nullopt means off.
using LevelFilter = std::optional<Level>;

class Filter {
 public:
  // Parses directives; nullopt when the text holds no directive or any directive is invalid.
  static std::optional<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;

  // The level filter that applies to `target`.
  LevelFilter level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string prefix;
    LevelFilter level;
  };
  LevelFilter default_level_;
  std::vector<Directive> directives_;
};

// Parses a level name (any letter case); the outer nullopt means the name is unknown.
std::optional<LevelFilter> parse_level(std::string_view name);

}  // namespace qb::log
