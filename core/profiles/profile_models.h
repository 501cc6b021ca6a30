#pragma once

// The small records inside a profile's API config: one model of its model list, one extra HTTP
// header, and the input capabilities of a model, an API kind or a catalog endpoint. The same
// JSON form is used in profile files, command results, web API bodies and parsed arguments.
//
// Reading: an object (unknown keys skipped, a member key twice rejects JSON text) or an array of
// the member values in the order below with trailing members optional. Writing: members in the
// order below, each only when it differs from its default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/record.h"

namespace qb::profiles {

// A switch that is on unless stored as false; written only when off.
struct DefaultOn {
  bool value = true;
  DefaultOn() = default;
  DefaultOn(bool v) : value(v) {}  // NOLINT(google-explicit-constructor): used as a bool
  explicit operator bool() const { return value; }
  bool operator==(const DefaultOn&) const = default;
};

struct ContentCapabilities {
  bool image_input = false;
  bool file_input = false;
  bool web_search = false;
  // All three off; an empty value is written "{}".
  bool empty() const { return !image_input && !file_input && !web_search; }
  bool operator==(const ContentCapabilities&) const = default;
};

// One model of an API config's "models" list. Nothing checks the id: empty and repeated ids are
// kept as they are.
struct ProfileModelConfig {
  std::string id;
  std::optional<std::string> label;
  DefaultOn enabled;
  std::optional<std::uint64_t> context_window;
  ContentCapabilities capabilities;
  bool custom = false;  // carried for the editing client
  bool operator==(const ProfileModelConfig&) const = default;
};

// One extra HTTP header of an API config; name and value are held byte for byte.
struct ProfileHeaderConfig {
  std::string name;
  std::string value;
  DefaultOn enabled;
  bool locked = false;  // carried for the editing client
  bool operator==(const ProfileHeaderConfig&) const = default;
};

}  // namespace qb::profiles

namespace qb::json {

template <>
struct Describe<profiles::DefaultOn> {
  static constexpr auto inner = &profiles::DefaultOn::value;
};

template <>
struct Describe<profiles::ContentCapabilities> {
  using R = profiles::ContentCapabilities;
  static constexpr std::string_view name = "ContentCapabilities";
  static constexpr auto fields = std::tuple{
      default_field("image_input", &R::image_input, WriteWhen::NotEmpty),
      default_field("file_input", &R::file_input, WriteWhen::NotEmpty),
      default_field("web_search", &R::web_search, WriteWhen::NotEmpty),
  };
};

template <>
struct Describe<profiles::ProfileModelConfig> {
  using R = profiles::ProfileModelConfig;
  static constexpr std::string_view name = "ProfileModelConfig";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      optional_field("label", &R::label).may_end_array(),
      default_field("enabled", &R::enabled, WriteWhen::NotEmpty),
      optional_field("context_window", &R::context_window).may_end_array(),
      default_field("capabilities", &R::capabilities, WriteWhen::NotEmpty),
      default_field("custom", &R::custom, WriteWhen::NotEmpty),
  };
};

template <>
struct Describe<profiles::ProfileHeaderConfig> {
  using R = profiles::ProfileHeaderConfig;
  static constexpr std::string_view name = "ProfileHeaderConfig";
  static constexpr auto fields = std::tuple{
      field("name", &R::name),
      field("value", &R::value),
      default_field("enabled", &R::enabled, WriteWhen::NotEmpty),
      default_field("locked", &R::locked, WriteWhen::NotEmpty),
  };
};

}  // namespace qb::json
