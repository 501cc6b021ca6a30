#pragma once

// Reading a described record straight from a parsed value, by the record layer's rules but
// without its node document: json::from_json first copies the whole value into nodes and then
// builds the record from them, which costs about as much again as the record itself.
//
// The direct read takes what it can settle exactly: objects of named members (other keys into
// the record's `extra`), strings, booleans, numbers, lists, maps, enumerations by name, untagged
// unions and values with a reading rule of their own. Where the record layer could read a value
// in a form this does not follow (a record's array form, an enumeration's one-member object, a
// tagged union, a one-value record), it gives up
// and says so, and the caller reads with the record layer. A failed read gives nothing either:
// the record layer then gives the error text.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/record.h"

namespace qb::api_bridge::wire {

// Keys a record does not name, with their values, ordered by key.
using Extra = std::map<std::string, json::Json, std::less<>>;

}  // namespace qb::api_bridge::wire

namespace qb::api_bridge::wire::plain {

using json::Json;

// The state of one direct read: set when a value may fit in a form this read does not follow.
struct Ctx {
  bool unsure = false;
};

// `value` as the record layer gives a value back from its nodes: a non-negative integer becomes
// an unsigned one, binary and discarded values become null.
inline Json copy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      if (n < 0) return n;
      return static_cast<std::uint64_t>(n);
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return nullptr;
    case Json::value_t::array: {
      Json out(Json::value_t::array);
      auto& elements = *out.get_ptr<Json::array_t*>();
      const auto& source = value.get_ref<const Json::array_t&>();
      elements.reserve(source.size());
      for (const Json& element : source) elements.push_back(copy(element));
      return out;
    }
    case Json::value_t::object: {
      Json out(Json::value_t::object);
      // The members are unique already: filled in place without looking keys up.
      std::vector<std::pair<const std::string, Json>>& members = *out.get_ptr<Json::object_t*>();
      const auto& source = value.get_ref<const Json::object_t&>();
      members.reserve(source.size());
      for (const auto& [key, member] : source) members.emplace_back(key, copy(member));
      return out;
    }
    default:
      return value;
  }
}

template <class T>
bool read(Ctx& ctx, const Json& value, T& out);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class V, class A>
struct IsVector<std::vector<V, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

// The value of an integer node: an unsigned one for every integer that is not negative.
template <class I>
bool read_integer(const Json& value, I& out) {
  std::uint64_t u = 0;
  if (value.is_number_unsigned()) {
    u = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) {
      if constexpr (std::is_signed_v<I>) {
        if (n < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return false;
        out = static_cast<I>(n);
        return true;
      } else {
        return false;
      }
    }
    u = static_cast<std::uint64_t>(n);
  } else {
    return false;
  }
  if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
  out = static_cast<I>(u);
  return true;
}

template <class F>
bool read_float(const Json& value, F& out) {
  if (value.is_number_unsigned()) {
    out = static_cast<F>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    out = n < 0 ? static_cast<F>(n) : static_cast<F>(static_cast<std::uint64_t>(n));
  } else if (value.is_number_float()) {
    out = static_cast<F>(value.get<double>());
  } else {
    return false;
  }
  return true;
}

template <class T>
bool read_record(Ctx& ctx, const Json& value, T& out) {
  using Desc = json::Describe<T>;
  if (!value.is_object()) {
    // A record without other keys may also be read from its array form.
    if constexpr (!json::HasExtra<T>) {
      if (value.is_array()) ctx.unsure = true;
    }
    return false;
  }
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Desc::fields)>>;
  std::array<bool, N> seen{};
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    bool named = false;
    bool ok = true;
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      (void)((std::get<Is>(Desc::fields).key == key
                  ? (named = true, seen[Is] = true,
                     ok = plain::read(ctx, member, out.*(std::get<Is>(Desc::fields).member)), true)
                  : false) ||
             ...);
    }
    (std::make_index_sequence<N>{});
    if (!ok) return false;
    if (named) continue;
    if constexpr (json::HasExtra<T>) {
      (out.*Desc::extra).insert_or_assign(key, copy(member));
    } else if constexpr (json::detail::denies_unknown_fields<T>()) {
      return false;
    }
  }
  bool ok = true;
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (void)((ok = ok &&
                 [&] {
                   if (seen[Is]) return true;
                   const auto& f = std::get<Is>(Desc::fields);
                   if (f.presence == json::Presence::Required) return false;
                   json::detail::apply_default(f, out);
                   return true;
                 }()),
           ...);
  }
  (std::make_index_sequence<N>{});
  return ok;
}

// The first form that fits, in order (std::monostate fits only null).
template <class T>
bool read_untagged(Ctx& ctx, const Json& value, T& out) {
  auto& v = json::detail::variant_of(out);
  using Variant = std::remove_cvref_t<decltype(v)>;
  return [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    return ([&] {
      using Alt = std::variant_alternative_t<Is, Variant>;
      Alt& alt = v.template emplace<Is>();
      if constexpr (std::same_as<Alt, std::monostate>) {
        return value.is_null();
      } else {
        return plain::read(ctx, value, alt);
      }
    }() || ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace detail

template <class T>
bool read(Ctx& ctx, const Json& value, T& out) {
  if constexpr (std::same_as<T, bool>) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
  } else if constexpr (std::same_as<T, std::string>) {
    if (!value.is_string()) return false;
    out = value.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::same_as<T, Json>) {
    out = copy(value);
    return true;
  } else if constexpr (std::same_as<T, json::Usize>) {
    std::uint64_t count = 0;
    if (!detail::read_integer(value, count)) return false;
    out = static_cast<json::Usize>(count);
    return true;
  } else if constexpr (json::DescribedEnum<T>) {
    // By name; the one-member object form is left to the record layer.
    if (!value.is_string()) {
      if (value.is_object()) ctx.unsure = true;
      return false;
    }
    for (const auto& named : json::Describe<T>::values) {
      if (named.name == value.get_ref<const std::string&>()) {
        out = named.value;
        return true;
      }
    }
    return false;
  } else if constexpr (std::integral<T> && !std::same_as<T, char>) {
    return detail::read_integer(value, out);
  } else if constexpr (std::floating_point<T>) {
    return detail::read_float(value, out);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    return plain::read(ctx, value, out.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    if (!value.is_array()) return false;
    const auto& elements = value.get_ref<const Json::array_t&>();
    out.clear();
    out.reserve(elements.size());
    for (const Json& element : elements) {
      if (!plain::read(ctx, element, out.emplace_back())) return false;
    }
    return true;
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!value.is_object()) return false;
    out.clear();
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      typename T::mapped_type element{};
      if (!plain::read(ctx, member, element)) return false;
      out.insert_or_assign(key, std::move(element));
    }
    return true;
  } else if constexpr (json::DescribedCustom<T>) {
    std::string error;
    return json::Describe<T>::read(value, out, error);
  } else if constexpr (json::DescribedUntagged<T>) {
    return detail::read_untagged(ctx, value, out);
  } else if constexpr (json::DescribedRecord<T> && !json::DescribedTagged<T>) {
    return detail::read_record(ctx, value, out);
  } else {
    // Tagged unions and one-value records: the record layer reads them.
    ctx.unsure = true;
    return false;
  }
}

// A member as an optional string field reads it, seen in place for a reader that walks an object
// itself: `out` is the string, or null for null; false for any other value.
inline bool string_or_null(const Json& value, const std::string*& out) {
  if (value.is_null()) {
    out = nullptr;
    return true;
  }
  if (!value.is_string()) return false;
  out = &value.get_ref<const std::string&>();
  return true;
}

// The record read from `value` when the direct read settles it; none when it fails or cannot be
// sure (the record layer then reads it).
template <class T>
std::optional<T> read_record(const Json& value) {
  Ctx ctx;
  std::optional<T> out(std::in_place);
  if (!plain::read(ctx, value, *out) || ctx.unsure) return std::nullopt;
  return out;
}

}  // namespace qb::api_bridge::wire::plain
