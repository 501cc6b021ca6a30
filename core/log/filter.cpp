/*
 * Turns a comma-separated directive text into a default level plus a list of prefix levels, then
 * decides per event whether a level passes for a target. Parsing trims each item, checks it and
 * keeps one entry per prefix, and a single bad item rejects the whole text. Lookups pick the
 * longest matching prefix, fall back to the default, and compare the event's level with the
 * result. An empty level filter means off throughout.
 */
#include "core/log/filter.h"

#include <algorithm>
#include <cctype>

#include "core/text/trim.h"

namespace qb::log {
namespace {

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    // std::isalnum needs a non-negative value, hence the cast; bytes from 0x80 up pass, so UTF-8
    // names are accepted.
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '-' || c == ':' || c == '.' || u >= 0x80;
  });
}

bool prefix_matches(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  // For the prefix "common", the target "common::config" leaves "::config" and matches, while
  // "commonx::a" leaves "x::a" and does not.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::optional<LevelFilter> parse_level(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return LevelFilter(Level::Trace);
  if (lower == "debug") return LevelFilter(Level::Debug);
  if (lower == "info") return LevelFilter(Level::Info);
  if (lower == "warn") return LevelFilter(Level::Warn);
  if (lower == "error") return LevelFilter(Level::Error);
  // The outer optional is set and the inner one empty, which keeps "off" apart from an unknown
  // name.
  if (lower == "off") return LevelFilter(std::nullopt);
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  bool any = false;
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view item =
        text::trim_ascii(directives.substr(0, comma), text::kSpaceTabCrLf);
    if (!item.empty()) {
      any = true;
      std::string_view target;
      LevelFilter level;
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        // Level names win over targets here, so a bare "info" sets the default; a target of that
        // name needs the "info=level" form.
        if (auto named = parse_level(item)) {
          filter.default_level_ = *named;
        } else if (valid_target(item)) {
          target = item;
          level = Level::Trace;
        } else {
          return std::nullopt;
        }
      } else {
        target = text::trim_ascii(item.substr(0, eq), text::kSpaceTabCrLf);
        const auto named = parse_level(text::trim_ascii(item.substr(eq + 1), text::kSpaceTabCrLf));
        if (!named || !valid_target(target)) return std::nullopt;
        level = *named;
      }
      if (!target.empty()) {
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.prefix == target; });
        // Replacing in place keeps prefixes unique, so level_for never meets two matches of equal
        // length.
        if (same != filter.directives_.end()) {
          same->level = level;
        } else {
          filter.directives_.push_back({std::string(target), level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

LevelFilter Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (prefix_matches(d.prefix, target) && (!best || d.prefix.size() > best->prefix.size())) {
      best = &d;
    }
  }
  return best ? best->level : default_level_;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const LevelFilter least = level_for(target);
  return least.has_value() && level >= *least;
}

}  // namespace qb::log
