#pragma once

// The one shape of every error type of the program.
//
//   message()  the error's own text, exactly as a user sees it;
//   chained()  that text followed by the texts of its causes, outermost first, each after ": "
//              (the same as message() for an error without a cause);
//   kind()     for a type with more than one kind: its nested enum `Kind`, to branch on.
//
// Each error type states `static_assert(errors::Error<T>);` beside its definition, so a type
// that drifts from the shape fails to compile where it is defined.

#include <concepts>
#include <string_view>
#include <type_traits>

namespace qb::errors {

// A text an accessor may give: a string, a reference to one, or a view.
template <class T>
concept Text = std::convertible_to<T, std::string_view>;

// A type that names its kinds in a nested enum `Kind`.
template <class E>
concept HasKinds = requires {
  typename E::Kind;
}
&&std::is_enum_v<typename E::Kind>;

template <class E>
concept Error = requires(const E& e) {
  { e.message() } -> Text;
  { e.chained() } -> Text;
}
&&(!HasKinds<E> || requires(const E& e) {
  { e.kind() } -> std::same_as<typename E::Kind>;
});

}  // namespace qb::errors
