#pragma once

// Records described once, read strictly and written in a fixed member order.
//
// Describe a record by specialising qb::json::Describe:
//
//   struct AuthFile {
//     std::uint16_t port = 0;
//     std::string token;
//     std::optional<std::string> mcp_token;
//   };
//   template <> struct qb::json::Describe<AuthFile> {
//     static constexpr std::string_view name = "AuthFile";
//     static constexpr auto fields = std::tuple{
//         field("port", &AuthFile::port),                    // required
//         field("token", &AuthFile::token),
//         optional_field("mcp_token", &AuthFile::mcp_token)  // missing or null: absent
//             .may_end_array(),                              // array form may stop before it
//     };
//     // static constexpr bool deny_unknown_fields = true;   // otherwise unknown keys are skipped
//     // static constexpr auto extra = &AuthFile::rest;      // or kept here (see below)
//   };
//
// Field kinds: `field` (required), `optional_field` (a std::optional member; an absent value is
// left out when writing, or written as null with Absent::Null), `default_field` (a missing key
// takes a default; written always, or only when not empty with WriteWhen::NotEmpty).
// The member order of `fields` is the written order and the order of the array form.
//
// A record may keep the keys it does not name: `extra` points to a std::map<std::string, Json>
// member that takes every other key with its value (null included). Such a record is read only
// from an object (an array is a type error naming the record), and its extra entries are written
// after the named members in ascending key order; an entry that carries a named key's name
// replaces that member's value where it stands.
//
// Other shapes:
// - internally tagged union: `tag` (the tag key), `variants` (tag value and variant name per
//   alternative, in the order of the std::variant's alternatives), and `variant_member` (pointer
//   to the std::variant member) unless the type itself derives from the std::variant. Every
//   alternative is a described record.
// - string enumeration: `values` (std::array of enum_value("name", E::X)).
// - a type that is one value on the wire (an identifier holding a text): `inner` (pointer to
//   that member).
// - untagged union: `untagged = true` and `name`, the type deriving from a std::variant (or
//   `variant_member`); a value is read as the first alternative that fits, in order
//   (std::monostate fits only null), else "data did not match any variant of untagged enum
//   <name>"; written as the held alternative (std::monostate as null).
// - a value with a reading rule of its own: `static bool read(const Json&, T&, std::string&)`
//   (false with the error text) and `static Json write(const T&)`.
// Unsigned counts whose errors name "usize" are `Usize` members.
// Members may also be bool, integers (range-checked), double, std::string, Json (any value),
// std::optional, std::vector and std::map<std::string, T> (written in the map's key order);
// std::filesystem::path members come with core/json/record_extras.h.
//
// read_record<T>(text) reads one whole text: syntax errors, the tag errors of a tagged root,
// "recursion limit exceeded" and "trailing characters" end with " at line L column C"; field
// errors ("missing field `x`", "invalid type: ...") carry no position. Trailing characters are
// checked last. from_json<T>(value) reads an already parsed value by the same rules.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "core/json/reader.h"

namespace qb::json {

template <class T>
struct Describe {};

enum class Presence : std::uint8_t { Required, Optional, Default };
enum class Absent : std::uint8_t { Omit, Null };
enum class WriteWhen : std::uint8_t { Always, NotEmpty };

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  Presence presence = Presence::Required;
  Absent absent = Absent::Omit;
  WriteWhen when = WriteWhen::Always;
  bool may_end = false;           // the array form may end before this field
  M (*make_default)() = nullptr;  // Default fields; value-initialised when null

  constexpr FieldDesc may_end_array() const {
    FieldDesc copy = *this;
    copy.may_end = true;
    return copy;
  }
};

template <class C, class M>
constexpr FieldDesc<C, M> field(std::string_view key, M C::*member) {
  return {key, member, Presence::Required};
}

template <class C, class V>
constexpr FieldDesc<C, std::optional<V>> optional_field(std::string_view key,
                                                        std::optional<V> C::*member,
                                                        Absent absent = Absent::Omit) {
  return {key, member, Presence::Optional, absent};
}

template <class C, class M>
constexpr FieldDesc<C, M> default_field(std::string_view key, M C::*member,
                                        WriteWhen when = WriteWhen::Always,
                                        M (*make_default)() = nullptr) {
  return {key, member, Presence::Default, Absent::Omit, when, true, make_default};
}

struct VariantName {
  std::string_view tag;   // value of the tag key, e.g. "first_user_prompt_set"
  std::string_view name;  // variant name in messages, e.g. "FirstUserPromptSet"
};

template <class E>
struct EnumValue {
  std::string_view name;
  E value;
};
template <class E>
constexpr EnumValue<E> enum_value(std::string_view name, E value) {
  return {name, value};
}

template <class T>
concept DescribedRecord = requires {
  Describe<T>::fields;
};
template <class T>
concept DescribedTagged = requires {
  Describe<T>::tag;
  Describe<T>::variants;
};
template <class T>
concept DescribedEnum = requires {
  Describe<T>::values;
};
template <class T>
concept DescribedNewtype = requires {
  Describe<T>::inner;
};
template <class T>
concept DescribedUntagged = requires {
  Describe<T>::untagged;
};
template <class T>
concept DescribedCustom = requires(const Json& j, T& out, std::string& error) {
  { Describe<T>::read(j, out, error) } -> std::same_as<bool>;
  { Describe<T>::write(std::as_const(out)) } -> std::same_as<Json>;
};
template <class T>
concept HasExtra = requires {
  Describe<T>::extra;
};

// An unsigned machine-word count: read as an unsigned integer whose errors name "usize".
enum class Usize : std::size_t {};

namespace detail {

// One step of the way from the root to a value: a member key or an element index, and the node
// it leads to.
struct PathStep {
  std::string key;  // empty for an element
  std::size_t index = 0;
  bool element = false;
  std::uint32_t node = 0;
};

// State of one read. Errors are rare; the happy path never touches `error`.
struct Ctx {
  explicit Ctx(const Doc& d) : doc(d) {}
  const Doc& doc;
  std::string error;
  // When set, the way to the value being read; a failed read leaves the way to the failing value.
  std::vector<PathStep>* trail = nullptr;
  // Inside a tagged union the values are read as the deserializer reads buffered content: a
  // too-long array reports "N elements in sequence" and an empty object stands for a unit.
  bool content = false;
  int root_tag = -1;  // variant chosen while parsing the root, -1 when none

  const Node& node(std::uint32_t idx) const { return doc.nodes[idx]; }
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
  bool invalid_type(std::uint32_t idx, std::string_view expected) {
    return fail("invalid type: " + found_text(doc, idx) + ", expected " + std::string(expected));
  }
};

template <class T>
struct Codec;

template <class T>
bool read_value(Ctx& ctx, std::uint32_t idx, T& out) {
  return Codec<T>::read(ctx, idx, out);
}
template <class T>
Json write_value(const T& value) {
  return Codec<T>::write(value);
}

// Whether a WriteWhen::NotEmpty value is left out. A type that has neither empty() nor == (a
// record that is only ever written in full) is never empty.
template <class T>
bool is_empty_value(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::equality_comparable<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1:
        return "i8";
      case 2:
        return "i16";
      case 4:
        return "i32";
      default:
        return "i64";
    }
  } else {
    switch (sizeof(I)) {
      case 1:
        return "u8";
      case 2:
        return "u16";
      case 4:
        return "u32";
      default:
        return "u64";
    }
  }
}

template <>
struct Codec<bool> {
  static bool read(Ctx& ctx, std::uint32_t idx, bool& out) {
    NodeKind k = ctx.node(idx).kind;
    if (k != NodeKind::True && k != NodeKind::False) return ctx.invalid_type(idx, "a boolean");
    out = k == NodeKind::True;
    return true;
  }
  static Json write(bool v) { return v; }
};

template <class I>
requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>) struct Codec<I> {
  static bool read(Ctx& ctx, std::uint32_t idx, I& out) {
    const Node& n = ctx.node(idx);
    constexpr std::string_view name = integer_name<I>();
    if (n.kind == NodeKind::UInt) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return ctx.fail("invalid value: integer `" + std::to_string(n.u) + "`, expected " +
                        std::string(name));
      }
      out = static_cast<I>(n.u);
      return true;
    }
    if (n.kind == NodeKind::Int) {
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(n.i);
          return true;
        }
      }
      return ctx.fail("invalid value: integer `" + std::to_string(n.i) + "`, expected " +
                      std::string(name));
    }
    return ctx.invalid_type(idx, name);
  }
  static Json write(I v) { return v; }
};

template <>
struct Codec<Usize> {
  static bool read(Ctx& ctx, std::uint32_t idx, Usize& out) {
    const Node& n = ctx.node(idx);
    if (n.kind == NodeKind::UInt) {
      out = static_cast<Usize>(n.u);
      return true;
    }
    if (n.kind == NodeKind::Int) {
      return ctx.fail("invalid value: integer `" + std::to_string(n.i) + "`, expected usize");
    }
    return ctx.invalid_type(idx, "usize");
  }
  static Json write(Usize v) { return static_cast<std::size_t>(v); }
};

template <std::floating_point F>
struct Codec<F> {
  static bool read(Ctx& ctx, std::uint32_t idx, F& out) {
    const Node& n = ctx.node(idx);
    switch (n.kind) {
      case NodeKind::UInt:
        out = static_cast<F>(n.u);
        return true;
      case NodeKind::Int:
        out = static_cast<F>(n.i);
        return true;
      case NodeKind::Float:
        out = static_cast<F>(n.f);
        return true;
      default:
        return ctx.invalid_type(idx, sizeof(F) == 4 ? "f32" : "f64");
    }
  }
  static Json write(F v) { return static_cast<double>(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Ctx& ctx, std::uint32_t idx, std::string& out) {
    const Node& n = ctx.node(idx);
    if (n.kind != NodeKind::String) return ctx.invalid_type(idx, "a string");
    out.assign(ctx.doc.str(n));
    return true;
  }
  static Json write(const std::string& v) { return v; }
};

template <>
struct Codec<Json> {
  static bool read(Ctx& ctx, std::uint32_t idx, Json& out) {
    out = to_value(ctx.doc, idx);
    return true;
  }
  static Json write(const Json& v) { return v; }
};

template <class V>
struct Codec<std::optional<V>> {
  static bool read(Ctx& ctx, std::uint32_t idx, std::optional<V>& out) {
    if (ctx.node(idx).kind == NodeKind::Null) {
      out.reset();
      return true;
    }
    return read_value(ctx, idx, out.emplace());
  }
  static Json write(const std::optional<V>& v) { return v ? write_value(*v) : Json(nullptr); }
};

template <class V>
struct Codec<std::vector<V>> {
  static bool read(Ctx& ctx, std::uint32_t idx, std::vector<V>& out) {
    const Node& n = ctx.node(idx);
    if (n.kind != NodeKind::Array) return ctx.invalid_type(idx, "a sequence");
    out.clear();
    out.reserve(n.size);
    for (std::uint32_t k = 0, e = idx + 1; k < n.size; ++k, e = ctx.node(e).end) {
      if (ctx.trail != nullptr) ctx.trail->push_back({{}, k, true, e});
      if (!read_value(ctx, e, out.emplace_back())) return false;
      if (ctx.trail != nullptr) ctx.trail->pop_back();
    }
    return true;
  }
  static Json write(const std::vector<V>& v) {
    Json out = Json::array();
    out.get_ptr<Json::array_t*>()->reserve(v.size());
    for (const auto& e : v) out.push_back(write_value(e));
    return out;
  }
};

template <class V, class Cmp, class Alloc>
struct Codec<std::map<std::string, V, Cmp, Alloc>> {
  using Map = std::map<std::string, V, Cmp, Alloc>;
  static bool read(Ctx& ctx, std::uint32_t idx, Map& out) {
    const Node& n = ctx.node(idx);
    if (n.kind != NodeKind::Object) return ctx.invalid_type(idx, "a map");
    out.clear();
    for (std::uint32_t k = 0, m = idx + 1; k < n.size; ++k, m = ctx.doc.next_member(m)) {
      // A repeated key takes its last value.
      V value{};
      if (ctx.trail != nullptr)
        ctx.trail->push_back({std::string(ctx.doc.str(m)), 0, false, m + 1});
      if (!read_value(ctx, m + 1, value)) return false;
      if (ctx.trail != nullptr) ctx.trail->pop_back();
      out.insert_or_assign(std::string(ctx.doc.str(m)), std::move(value));
    }
    return true;
  }
  static Json write(const Map& v) {
    Json out = object_with_room(v.size());
    for (const auto& [k, e] : v) out[k] = write_value(e);
    return out;
  }
};

// ---- described records ----

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>;
}

template <class T>
constexpr auto field_keys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      Describe<T>::fields);
}

template <class T>
constexpr bool denies_unknown_fields() {
  if constexpr (requires { Describe<T>::deny_unknown_fields; }) {
    return Describe<T>::deny_unknown_fields;
  } else {
    return false;
  }
}

template <class F, std::size_t... Is>
bool dispatch(std::size_t i, std::index_sequence<Is...>, F&& f) {
  bool result = false;
  (void)((i == Is ? (result = f(std::integral_constant<std::size_t, Is>{}), true) : false) || ...);
  return result;
}

template <class T, class Desc>
void apply_default(const Desc& f, T& out) {
  if constexpr (requires { (out.*f.member).reset(); }) {
    if (f.presence == Presence::Optional) {
      (out.*f.member).reset();
      return;
    }
  }
  out.*f.member = f.make_default != nullptr ? f.make_default() : typename Desc::Member{};
}

// Reads the members of the object `idx` into `out`, skipping members named `skip` (the tag of a
// tagged union).
template <class T>
bool read_object_fields(Ctx& ctx, std::uint32_t idx, T& out, std::string_view skip) {
  constexpr std::size_t N = field_count<T>();
  constexpr auto keys = field_keys<T>();
  std::array<bool, N> seen{};
  const Node& n = ctx.node(idx);
  for (std::uint32_t k = 0, m = idx + 1; k < n.size; ++k, m = ctx.doc.next_member(m)) {
    std::string_view key = ctx.doc.str(m);
    std::size_t which = N;
    for (std::size_t f = 0; f < N; ++f) {
      if (keys[f] == key) {
        which = f;
        break;
      }
    }
    if (which == N) {
      if (!skip.empty() && key == skip) continue;
      if constexpr (HasExtra<T>) {
        (out.*Describe<T>::extra).insert_or_assign(std::string(key), to_value(ctx.doc, m + 1));
        continue;
      }
      if constexpr (denies_unknown_fields<T>()) {
        return ctx.fail("unknown field `" + std::string(key) + "`, expected " + one_of(keys));
      }
      continue;
    }
    if (seen[which]) return ctx.fail("duplicate field `" + std::string(key) + "`");
    seen[which] = true;
    if (ctx.trail != nullptr) ctx.trail->push_back({std::string(key), 0, false, m + 1});
    bool ok = dispatch(which, std::make_index_sequence<N>{}, [&](auto I) {
      const auto& f = std::get<decltype(I)::value>(Describe<T>::fields);
      return read_value(ctx, m + 1, out.*f.member);
    });
    if (!ok) return false;
    if (ctx.trail != nullptr) ctx.trail->pop_back();
  }
  bool ok = true;
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    ((ok = ok &&
           [&] {
             if (seen[Is]) return true;
             const auto& f = std::get<Is>(Describe<T>::fields);
             if (f.presence == Presence::Required) {
               return ctx.fail("missing field `" + std::string(f.key) + "`");
             }
             apply_default(f, out);
             return true;
           }()),
     ...);
  }
  (std::make_index_sequence<N>{});
  return ok;
}

// Reads the elements of the array `idx` from element `first` on as the fields in order.
template <class T>
bool read_array_fields(Ctx& ctx, std::uint32_t idx, std::uint32_t first, T& out,
                       std::string_view expecting) {
  constexpr std::size_t N = field_count<T>();
  const Node& n = ctx.node(idx);
  const std::uint32_t count = n.size - first;
  std::uint32_t e = idx + 1;
  for (std::uint32_t k = 0; k < first; ++k) e = ctx.node(e).end;
  bool ok = true;
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    ((ok = ok &&
           [&] {
             const auto& f = std::get<Is>(Describe<T>::fields);
             if (Is < count) {
               std::uint32_t at = e;
               e = ctx.node(e).end;
               return read_value(ctx, at, out.*f.member);
             }
             if (f.may_end) {
               apply_default(f, out);
               return true;
             }
             return ctx.fail("invalid length " + std::to_string(Is) + ", expected " +
                             std::string(expecting) + " with " + std::to_string(N) + " elements");
           }()),
     ...);
  }
  (std::make_index_sequence<N>{});
  if (!ok) return false;
  if (count > N) {
    if (ctx.content) {
      return ctx.fail("invalid length " + std::to_string(count) + ", expected " +
                      std::to_string(N) + (N == 1 ? " element" : " elements") + " in sequence");
    }
    return ctx.fail("invalid length " + std::to_string(count) +
                    ", expected fewer elements in array");
  }
  return true;
}

template <class T>
Json write_fields(const T& value, Json out) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = value.*f.member;
              if (f.presence == Presence::Optional) {
                if constexpr (requires { v.has_value(); }) {
                  if (!v.has_value()) {
                    if (f.absent == Absent::Null) out[std::string(f.key)] = nullptr;
                    return;
                  }
                }
              }
              if (f.presence == Presence::Default && f.when == WriteWhen::NotEmpty &&
                  is_empty_value(v))
                return;
              out[std::string(f.key)] = write_value(v);
            }(),
            ...);
      },
      Describe<T>::fields);
  return out;
}

template <DescribedRecord T>
struct Codec<T> {
  static bool read(Ctx& ctx, std::uint32_t idx, T& out) {
    const Node& n = ctx.node(idx);
    if constexpr (HasExtra<T>) (out.*Describe<T>::extra).clear();
    if (n.kind == NodeKind::Object) return read_object_fields(ctx, idx, out, {});
    std::string expecting = "struct " + std::string(Describe<T>::name);
    if (n.kind == NodeKind::Array && !HasExtra<T>) {
      return read_array_fields(ctx, idx, 0, out, expecting);
    }
    return ctx.invalid_type(idx, expecting);
  }
  static Json write(const T& value) {
    std::size_t members = std::tuple_size_v<std::decay_t<decltype(Describe<T>::fields)>>;
    if constexpr (HasExtra<T>) members += (value.*Describe<T>::extra).size();
    Json out = write_fields(value, object_with_room(members));
    if constexpr (HasExtra<T>) {
      for (const auto& [key, v] : value.*Describe<T>::extra) out[key] = v;
    }
    return out;
  }
};

// ---- internally tagged unions ----

template <class... A>
std::variant<A...>& as_variant(std::variant<A...>& v) {
  return v;
}
template <class... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
  return v;
}

template <class T>
decltype(auto) variant_of(T& value) {
  if constexpr (requires { Describe<std::remove_const_t<T>>::variant_member; }) {
    return as_variant(value.*Describe<std::remove_const_t<T>>::variant_member);
  } else {
    return as_variant(value);
  }
}

template <class T>
constexpr auto tag_names() {
  constexpr auto& v = Describe<T>::variants;
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(v)>>> out{};
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = v[k].tag;
  return out;
}

template <DescribedTagged T>
struct Codec<T> {
  using Variant = std::remove_cvref_t<decltype(variant_of(std::declval<T&>()))>;
  static constexpr std::size_t kAlternatives = std::variant_size_v<Variant>;
  static_assert(kAlternatives ==
                    std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::variants)>>,
                "one variant name per alternative");
  static constexpr auto kTags = tag_names<T>();

  static bool select(Ctx& ctx, std::uint32_t tag_idx, int& selected) {
    const Node& n = ctx.node(tag_idx);
    if (n.kind != NodeKind::String) return ctx.invalid_type(tag_idx, "variant identifier");
    std::string_view name = ctx.doc.str(n);
    for (std::size_t k = 0; k < kTags.size(); ++k) {
      if (kTags[k] == name) {
        selected = static_cast<int>(k);
        return true;
      }
    }
    return ctx.fail("unknown variant `" + std::string(name) + "`, expected " + one_of(kTags));
  }

  static bool read(Ctx& ctx, std::uint32_t idx, T& out) {
    const Node& n = ctx.node(idx);
    constexpr std::string_view tag = Describe<T>::tag;
    int selected = idx == 0 ? ctx.root_tag : -1;
    bool array = n.kind == NodeKind::Array;
    if (n.kind == NodeKind::Object) {
      if (selected < 0) {
        bool seen = false;
        for (std::uint32_t k = 0, m = idx + 1; k < n.size; ++k, m = ctx.doc.next_member(m)) {
          if (ctx.doc.str(m) != tag) continue;
          if (seen) return ctx.fail("duplicate field `" + std::string(tag) + "`");
          seen = true;
          if (!select(ctx, m + 1, selected)) return false;
        }
        if (!seen) return ctx.fail("missing field `" + std::string(tag) + "`");
      }
    } else if (array) {
      if (selected < 0) {
        if (n.size == 0) return ctx.fail("missing field `" + std::string(tag) + "`");
        if (!select(ctx, idx + 1, selected)) return false;
      }
    } else {
      return ctx.invalid_type(idx, "internally tagged enum " + std::string(Describe<T>::name));
    }
    bool saved = ctx.content;
    ctx.content = true;
    bool ok = dispatch(
        static_cast<std::size_t>(selected), std::make_index_sequence<kAlternatives>{}, [&](auto I) {
          using Alt = std::variant_alternative_t<decltype(I)::value, Variant>;
          Alt& alt = variant_of(out).template emplace<decltype(I)::value>();
          if (!array) return read_object_fields(ctx, idx, alt, tag);
          std::string expecting = "struct variant " + std::string(Describe<T>::name) +
                                  "::" + std::string(Describe<T>::variants[I].name);
          return read_array_fields(ctx, idx, 1, alt, expecting);
        });
    ctx.content = saved;
    return ok;
  }

  static Json write(const T& value) {
    const auto& v = variant_of(value);
    return std::visit(
        [&](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          Json out = object_with_room(
              1 + std::tuple_size_v<std::decay_t<decltype(Describe<Alt>::fields)>>);
          out[std::string(Describe<T>::tag)] = std::string(kTags[v.index()]);
          return write_fields(alt, std::move(out));
        },
        v);
  }
};

// ---- string enumerations ----

template <DescribedEnum E>
struct Codec<E> {
  static constexpr auto kNames = [] {
    constexpr auto& values = Describe<E>::values;
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(values)>>> out{};
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = values[k].name;
    return out;
  }();

  static bool lookup(Ctx& ctx, std::string_view name, E& out) {
    for (const auto& v : Describe<E>::values) {
      if (v.name == name) {
        out = v.value;
        return true;
      }
    }
    return ctx.fail("unknown variant `" + std::string(name) + "`, expected " + one_of(kNames));
  }

  static bool read(Ctx& ctx, std::uint32_t idx, E& out) {
    const Node& n = ctx.node(idx);
    if (n.kind == NodeKind::String) return lookup(ctx, ctx.doc.str(n), out);
    if (n.kind != NodeKind::Object) return ctx.invalid_type(idx, "string or map");
    // The one-member form {"name": null}.
    if (n.size != 1) return ctx.fail("invalid value: map, expected map with a single key");
    if (!lookup(ctx, ctx.doc.str(idx + 1), out)) return false;
    const Node& value = ctx.node(idx + 2);
    bool unit = value.kind == NodeKind::Null ||
                (ctx.content && value.kind == NodeKind::Object && value.size == 0);
    return unit || ctx.invalid_type(idx + 2, "unit");
  }

  static Json write(E value) {
    for (const auto& v : Describe<E>::values) {
      if (v.value == value) return std::string(v.name);
    }
    return nullptr;
  }
};

// ---- one-value wrappers ----

template <DescribedNewtype T>
struct Codec<T> {
  static bool read(Ctx& ctx, std::uint32_t idx, T& out) {
    return read_value(ctx, idx, out.*Describe<T>::inner);
  }
  static Json write(const T& value) { return write_value(value.*Describe<T>::inner); }
};

// ---- untagged unions ----

template <DescribedUntagged T>
struct Codec<T> {
  using Variant = std::remove_cvref_t<decltype(variant_of(std::declval<T&>()))>;

  template <std::size_t I>
  static bool try_form(Ctx& ctx, std::uint32_t idx, Variant& v) {
    using Alt = std::variant_alternative_t<I, Variant>;
    Alt& alt = v.template emplace<I>();
    if constexpr (std::same_as<Alt, std::monostate>) {
      return ctx.node(idx).kind == NodeKind::Null;
    } else {
      std::size_t depth = ctx.trail != nullptr ? ctx.trail->size() : 0;
      if (read_value(ctx, idx, alt)) return true;
      ctx.error.clear();
      if (ctx.trail != nullptr) ctx.trail->resize(depth);
      return false;
    }
  }

  static bool read(Ctx& ctx, std::uint32_t idx, T& out) {
    Variant& v = variant_of(out);
    bool ok = [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      return (try_form<Is>(ctx, idx, v) || ...);
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
    if (ok) return true;
    return ctx.fail("data did not match any variant of untagged enum " +
                    std::string(Describe<T>::name));
  }

  static Json write(const T& value) {
    return std::visit(
        [](const auto& alt) -> Json {
          if constexpr (std::same_as<std::remove_cvref_t<decltype(alt)>, std::monostate>) {
            return nullptr;
          } else {
            return write_value(alt);
          }
        },
        variant_of(value));
  }
};

// ---- values with a reading rule of their own ----

template <DescribedCustom T>
struct Codec<T> {
  static bool read(Ctx& ctx, std::uint32_t idx, T& out) {
    std::string error;
    if (Describe<T>::read(to_value(ctx.doc, idx), out, error)) return true;
    return ctx.fail(std::move(error));
  }
  static Json write(const T& value) { return Describe<T>::write(value); }
};

// Runs the typed stage on a parsed document; `positioned_root` adds the position after the root
// value to errors about a root scalar.
template <class T>
std::expected<T, ReadError> read_doc(const Doc& doc, int root_tag, bool positioned_root,
                                     bool content = false, std::vector<PathStep>* trail = nullptr) {
  Ctx ctx(doc);
  ctx.root_tag = root_tag;
  ctx.content = content;
  ctx.trail = trail;
  T value{};
  if (!read_value(ctx, 0, value)) {
    NodeKind root = doc.nodes[0].kind;
    if (positioned_root && root != NodeKind::Array && root != NodeKind::Object) {
      return std::unexpected(positioned(std::move(ctx.error), doc.text, doc.root_end, false));
    }
    return std::unexpected(ReadError{std::move(ctx.error)});
  }
  return value;
}

// A per-thread document reused between reads, so that replaying a log allocates no tree per line.
class DocLease {
 public:
  DocLease();
  ~DocLease();
  DocLease(const DocLease&) = delete;
  DocLease& operator=(const DocLease&) = delete;
  Doc& doc() { return *doc_; }

 private:
  Doc* doc_;
  bool pooled_;
};

}  // namespace detail

// Reads one value of type T from the whole of `text`.
template <class T>
std::expected<T, ReadError> read_record(std::string_view text) {
  detail::DocLease lease;
  detail::Doc& doc = lease.doc();
  ReadError error;
  detail::TagCheck tag;
  detail::TagCheck* tag_check = nullptr;
  if constexpr (DescribedTagged<T>) {
    static constexpr auto kTags = detail::tag_names<T>();
    tag.key = Describe<T>::tag;
    tag.names = kTags;
    tag_check = &tag;
  }
  if (!detail::parse_document(text, doc, tag_check, error)) {
    return std::unexpected(std::move(error));
  }
  auto result = detail::read_doc<T>(doc, tag.selected, true);
  if (result) {
    if (auto trailing = detail::trailing_error(doc)) return std::unexpected(std::move(*trailing));
  }
  return result;
}

// Where a traced read stopped: the text is not one JSON value, the value does not fit the
// record, or more than white space follows it.
enum class ReadStage : std::uint8_t { Syntax, Record, Trailing };

struct TracedReadError {
  ReadStage stage = ReadStage::Syntax;
  // Syntax and Trailing: the parser's positioned message. Record: the reader's message with the
  // key path in front ("a.b[1]: ", left out at the root) and " at line L column C" of the end of
  // the value it stopped at (for a missing field, its object) behind.
  ReadError error;

  const std::string& message() const { return error.text; }
  const std::string& chained() const { return error.text; }
};
static_assert(errors::Error<TracedReadError>);

namespace detail {
// The Record error of a read that stopped with `trail` and `message`.
TracedReadError traced_record_error(const Doc& doc, const std::vector<PathStep>& trail,
                                    std::string message);
}  // namespace detail

// read_record, telling where it stopped (the stages in the order they are checked: syntax, the
// record, then text after the value). Tagged roots are found while reading, not while parsing.
template <class T>
std::expected<T, TracedReadError> read_record_traced(std::string_view text) {
  detail::DocLease lease;
  detail::Doc& doc = lease.doc();
  ReadError error;
  if (!detail::parse_document(text, doc, nullptr, error)) {
    return std::unexpected(TracedReadError{ReadStage::Syntax, std::move(error)});
  }
  std::vector<detail::PathStep> trail;
  auto value = detail::read_doc<T>(doc, -1, false, false, &trail);
  if (!value) {
    return std::unexpected(detail::traced_record_error(doc, trail, std::move(value.error().text)));
  }
  if (auto trailing = detail::trailing_error(doc)) {
    return std::unexpected(TracedReadError{ReadStage::Trailing, std::move(*trailing)});
  }
  return std::move(*value);
}

// Reads one value of type T from an already parsed value (no positions in errors).
template <class T>
std::expected<T, ReadError> from_json(const Json& value) {
  detail::DocLease lease;
  detail::doc_from_json(value, lease.doc());
  return detail::read_doc<T>(lease.doc(), -1, false);
}

// Reads an already parsed value as it is read when it stands inside an internally tagged record
// (a unit variant's value may also be an empty object), for records that are normally nested in
// one and read on their own as well.
template <class T>
std::expected<T, ReadError> from_json_nested(const Json& value) {
  detail::DocLease lease;
  detail::doc_from_json(value, lease.doc());
  return detail::read_doc<T>(lease.doc(), -1, false, true);
}

// The JSON form of a value: members in description order, absent optionals per their field.
template <class T>
Json to_json(const T& value) {
  return detail::write_value(value);
}

// The compact text of a value, as one JSONL line without its line feed.
template <class T>
std::string write_record_compact(const T& value) {
  return to_compact(to_json(value));
}

}  // namespace qb::json
