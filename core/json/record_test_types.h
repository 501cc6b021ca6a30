/*
 * Defines the record types shared by tests of the JSON record layer, together with the
 * descriptions that tell that layer how to read and write them. The structs hold data and compare
 * by value, so a test can check a whole record with one comparison. The descriptions are
 * specializations in the enclosing namespace and point at the members, so a new member is neither
 * read nor written until it is also listed there. The order of a field list matters: it sets the
 * order of the written keys and the positions in the array form.
 */
#pragma once

// Records used by the reader and record tests: an internally tagged event with shared head
// fields, and one record holding every kind of member.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.h"

namespace qb::json::testing {

enum class Mode { Auto, On, Off };
enum class Side { Left, Right };

// In JSON this is a bare string, not an object with a text key; its description names the member
// to use in its place.
struct Id {
  std::string text;
  bool operator==(const Id&) const = default;
};

struct Binding {
  std::string agent_id;
  std::optional<std::string> profile_id;
  bool operator==(const Binding&) const = default;
};

// Has no description of its own. Each event type derived from it lists these members again through
// head_fields, and the defaulted comparison of a derived type compares this base first.
struct Head {
  std::uint8_t schema_version = 0;
  std::string event_id;
  std::string occurred_at;
  bool operator==(const Head&) const = default;
};

struct Registered : Head {
  Id workspace_id;
  std::string path;
  bool is_general = false;
  std::optional<std::string> name;
  bool operator==(const Registered&) const = default;
};

struct Archived : Head {
  Id workspace_id;
  bool operator==(const Archived&) const = default;
};

struct Renamed : Head {
  Id workspace_id;
  Mode mode = Mode::Auto;
  std::optional<Binding> binding;
  bool operator==(const Renamed&) const = default;
};

// The variant is wrapped in a struct so that the tag and the table of variants can be described
// for it. A default-built event holds Registered, the first alternative.
struct Event {
  std::variant<Registered, Archived, Renamed> value;
  bool operator==(const Event&) const = default;
};

struct Auth {
  std::uint16_t port = 0;
  std::string token;
  std::optional<std::string> mcp_token;
  std::optional<std::string> bridge_token;
  std::optional<std::string> agent_token;
  bool operator==(const Auth&) const = default;
};

// Every member kind, all optional, unknown keys refused.
struct Kinds {
  // Optionals let a test give just the keys it needs, and keep a key read as 0 apart from one that
  // was not given.
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<std::int32_t> i32;
  std::optional<std::int64_t> i64;
  std::optional<double> ratio;
  std::optional<bool> flag;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> list;
  std::optional<std::map<std::string, std::uint32_t>> by_name;
  std::optional<Binding> binding;
  std::optional<Mode> mode;
  std::optional<Side> side;
  std::optional<Event> inner;
};

// One record with every kind of member, for the round trip.
struct Sample {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double ratio = 0;
  bool flag = false;
  std::string text;
  Id id;
  Mode mode = Mode::Auto;
  Binding binding;
  std::optional<std::string> note;     // written as null when absent
  std::optional<std::string> omitted;  // left out when absent
  std::vector<std::optional<std::string>> list;
  std::map<std::string, Binding> by_name;
  // An ordinary required member under the key "extra" that may hold any JSON value. It does not
  // collect unknown keys.
  Json extra;
  std::string source;             // "manual_path" when missing
  std::vector<std::string> args;  // written only when not empty
  Event event;
  bool operator==(const Sample&) const = default;
};

}  // namespace qb::json::testing

namespace qb::json {

template <>
struct Describe<testing::Mode> {
  static constexpr std::string_view name = "Mode";
  // Pairs each JSON text with its value for both reading and writing. Besides the plain string,
  // the reader takes an object with the text as its only key, such as {"on":{}} or {"off":null}.
  static constexpr std::array values{enum_value("auto", testing::Mode::Auto),
                                     enum_value("on", testing::Mode::On),
                                     enum_value("off", testing::Mode::Off)};
};

template <>
struct Describe<testing::Side> {
  static constexpr std::string_view name = "Side";
  static constexpr std::array values{enum_value("left", testing::Side::Left),
                                     enum_value("right", testing::Side::Right)};
};

template <>
struct Describe<testing::Id> {
  // Reading and writing go straight through to this member, so an Id holding ws_1 is written as
  // "ws_1".
  static constexpr auto inner = &testing::Id::text;
};

template <>
struct Describe<testing::Binding> {
  static constexpr std::string_view name = "Binding";
  // As an array this record needs both elements, the second possibly null: ["a",null] is read and
  // ["a"] is refused. In an object profile_id may simply be missing.
  static constexpr auto fields = std::tuple{
      field("agent_id", &testing::Binding::agent_id),
      optional_field("profile_id", &testing::Binding::profile_id),
  };
  static constexpr bool deny_unknown_fields = true;
};

namespace testing {
// Gives the three shared fields for the event type T, to be placed before its own fields. Because
// the members are declared in Head, the pointers have type pointer to member of Head whichever T
// is given. It must stand above the descriptions below, whose constant field lists call it while
// compiling.
template <class T>
constexpr auto head_fields() {
  return std::tuple{field("schema_version", &T::schema_version), field("event_id", &T::event_id),
                    field("occurred_at", &T::occurred_at)};
}
}  // namespace testing

template <>
struct Describe<testing::Registered> {
  using R = testing::Registered;
  static constexpr auto fields = std::tuple_cat(
      testing::head_fields<R>(),
      std::tuple{field("workspace_id", &R::workspace_id), field("path", &R::path),
                 field("is_general", &R::is_general), optional_field("name", &R::name)});
};

template <>
struct Describe<testing::Archived> {
  using R = testing::Archived;
  // With the shared fields in front, the array form of this event is the tag, the version, the
  // event id, the time and the workspace id, as in ["archived",1,"e","t","w"].
  static constexpr auto fields = std::tuple_cat(
      testing::head_fields<R>(), std::tuple{field("workspace_id", &R::workspace_id)});
};

template <>
struct Describe<testing::Renamed> {
  using R = testing::Renamed;
  static constexpr auto fields =
      std::tuple_cat(testing::head_fields<R>(),
                     std::tuple{field("workspace_id", &R::workspace_id), field("mode", &R::mode),
                                optional_field("binding", &R::binding)});
};

template <>
struct Describe<testing::Event> {
  static constexpr std::string_view name = "WorkspaceEvent";
  static constexpr std::string_view tag = "event";
  // Matched to the alternatives of the variant by position, as no entry names a C++ type. A new
  // alternative needs its entry at the same index, or a tag would select the wrong type. The first
  // text of each entry is the tag value found in the JSON.
  static constexpr std::array variants{VariantName{"registered", "Registered"},
                                       VariantName{"archived", "Archived"},
                                       VariantName{"renamed", "Renamed"}};
  static constexpr auto variant_member = &testing::Event::value;
};

template <>
struct Describe<testing::Auth> {
  using R = testing::Auth;
  static constexpr std::string_view name = "AuthFile";
  // The last three fields may each be cut off in the array form, so arrays of two to five elements
  // are read. An element in the middle cannot be skipped: to give bridge_token, mcp_token must be
  // present, if only as null, as in [8080,"t",null,"b"].
  static constexpr auto fields = std::tuple{
      field("port", &R::port),
      field("token", &R::token),
      optional_field("mcp_token", &R::mcp_token).may_end_array(),
      optional_field("bridge_token", &R::bridge_token).may_end_array(),
      optional_field("agent_token", &R::agent_token).may_end_array(),
  };
};

template <>
struct Describe<testing::Kinds> {
  using R = testing::Kinds;
  static constexpr std::string_view name = "Kinds";
  // The written order follows this list, so u8 and i64 come before binding and mode however the
  // input was arranged.
  static constexpr auto fields = std::tuple{
      optional_field("u8", &R::u8),           optional_field("u16", &R::u16),
      optional_field("u32", &R::u32),         optional_field("u64", &R::u64),
      optional_field("i32", &R::i32),         optional_field("i64", &R::i64),
      optional_field("ratio", &R::ratio),     optional_field("flag", &R::flag),
      optional_field("text", &R::text),       optional_field("list", &R::list),
      optional_field("by_name", &R::by_name), optional_field("binding", &R::binding),
      optional_field("mode", &R::mode),       optional_field("side", &R::side),
      optional_field("inner", &R::inner),
  };
  static constexpr bool deny_unknown_fields = true;
};

template <>
struct Describe<testing::Sample> {
  using R = testing::Sample;
  static constexpr std::string_view name = "Sample";
  // Absent::Null makes note appear as null, while omitted, without it, is left out. The default of
  // source comes from a function called when the key is missing; the plus sign turns the lambda
  // into a plain function pointer. For args, a missing key gives an empty list, and an empty list
  // is not written, so the two agree on a round trip.
  static constexpr auto fields = std::tuple{
      field("u8", &R::u8),
      field("u16", &R::u16),
      field("u32", &R::u32),
      field("u64", &R::u64),
      field("i32", &R::i32),
      field("i64", &R::i64),
      field("ratio", &R::ratio),
      field("flag", &R::flag),
      field("text", &R::text),
      field("id", &R::id),
      field("mode", &R::mode),
      field("binding", &R::binding),
      optional_field("note", &R::note, Absent::Null),
      optional_field("omitted", &R::omitted),
      field("list", &R::list),
      field("by_name", &R::by_name),
      field("extra", &R::extra),
      default_field(
          "source", &R::source, WriteWhen::Always, +[] { return std::string("manual_path"); }),
      default_field("args", &R::args, WriteWhen::NotEmpty),
      field("event", &R::event),
  };
};

}  // namespace qb::json
