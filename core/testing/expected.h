#pragma once

// gMock matchers for std::expected results. On a mismatch they say what the result holds
// instead: the value, or the error's chained text (its own text followed by its causes).
//
//   ASSERT_THAT(written, HasValue());                       // any value (also expected<void, E>)
//   EXPECT_THAT(read(path), HasValue(Eq("text")));          // a value that matches
//   EXPECT_THAT(read(path), HasError());                    // any error
//   EXPECT_THAT(patched, ErrorIs(PatchSettingsError::Kind::Conflict));
//   EXPECT_THAT(parsed, ErrorText(HasSubstr("line 3")));    // the error's own text
//
// An error's text is message() for a type of the errors::Error shape and the error itself when
// it is a text; ErrorIs compares kind() (or the error itself when it is an enum). A result is
// printed as "value <v>" or "error <chained text>".

#include <gmock/gmock.h>

#include <concepts>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/errors/error.h"

namespace qb::testing {
namespace detail {

template <class R>
struct ExpectedParts;
template <class T, class E>
struct ExpectedParts<std::expected<T, E>> {
  using Value = T;
  using Error = E;
};

template <class R>
using ValueOf = typename ExpectedParts<std::remove_cvref_t<R>>::Value;
template <class R>
using ErrorOf = typename ExpectedParts<std::remove_cvref_t<R>>::Error;

// The error's text: its own (message()) or with its causes (chained()); the error itself when it
// is a text.
enum class Text { Own, Chained };
template <Text Which, class E>
std::string text_of(const E& error) {
  if constexpr (std::convertible_to<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (errors::Error<E> && Which == Text::Own) {
    return std::string(std::string_view(error.message()));
  } else if constexpr (errors::Error<E>) {
    return std::string(std::string_view(error.chained()));
  } else {
    return ::testing::PrintToString(error);
  }
}
template <class E>
std::string chained_text(const E& error) {
  return text_of<Text::Chained>(error);
}

template <class K>
std::string kind_text(const K& kind) {
  if constexpr (std::is_enum_v<K>) {
    return "kind " + std::to_string(static_cast<long long>(std::to_underlying(kind)));
  } else {
    return "kind " + ::testing::PrintToString(kind);
  }
}

template <class E>
auto kind_of(const E& error) {
  if constexpr (std::is_enum_v<E>) {
    return error;
  } else {
    return error.kind();
  }
}

template <class R>
void print_result(const R& result, std::ostream* os) {
  if (result) {
    if constexpr (std::is_void_v<ValueOf<R>>) {
      *os << "value (void)";
    } else {
      *os << "value " << ::testing::PrintToString(*result);
    }
  } else {
    *os << "error " << ::testing::PrintToString(chained_text(result.error()));
  }
}

template <class R>
void explain_error(const R& result, ::testing::MatchResultListener* listener) {
  *listener << "which holds the error " << ::testing::PrintToString(chained_text(result.error()));
}

// A matcher of any std::expected type, built from a predicate class template `Impl<R>`.
template <template <class> class Impl, class... State>
class ResultMatcher {
 public:
  explicit ResultMatcher(State... state) : state_(std::move(state)...) {}

  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT(google-explicit-constructor)
    return std::apply(
        [](const auto&... state) { return ::testing::Matcher<R>(new Impl<const R&>(state...)); },
        state_);
  }

 private:
  std::tuple<State...> state_;
};

template <class R>
class HasAnyValue : public ::testing::MatcherInterface<R> {
 public:
  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (result) return true;
    explain_error(result, listener);
    return false;
  }
  void DescribeTo(std::ostream* os) const override { *os << "has a value"; }
  void DescribeNegationTo(std::ostream* os) const override { *os << "has an error"; }
};

template <class R>
class HasMatchingValue : public ::testing::MatcherInterface<R> {
 public:
  template <class M>
  explicit HasMatchingValue(const M& matcher)
      : matcher_(::testing::SafeMatcherCast<const ValueOf<R>&>(matcher)) {}

  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (!result) {
      explain_error(result, listener);
      return false;
    }
    ::testing::StringMatchResultListener inner;
    const bool matched = matcher_.MatchAndExplain(*result, &inner);
    *listener << "which holds the value " << ::testing::PrintToString(*result);
    if (!inner.str().empty()) *listener << ", " << inner.str();
    return matched;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "has a value that ";
    matcher_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "has an error or a value that ";
    matcher_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const ValueOf<R>&> matcher_;
};

template <class R>
class HasAnyError : public ::testing::MatcherInterface<R> {
 public:
  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (!result) return true;
    if (listener->IsInterested()) {
      *listener << "which holds a ";
      print_result(result, listener->stream());
    }
    return false;
  }
  void DescribeTo(std::ostream* os) const override { *os << "has an error"; }
  void DescribeNegationTo(std::ostream* os) const override { *os << "has a value"; }
};

template <class R>
class HasErrorOfKind : public ::testing::MatcherInterface<R> {
 public:
  using Kind = decltype(kind_of(std::declval<const ErrorOf<R>&>()));
  template <class K>
  explicit HasErrorOfKind(const K& kind) : kind_(kind) {
    static_assert(std::is_same_v<K, Kind>, "ErrorIs takes a kind of the result's error type");
  }

  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (result) {
      *listener << "which holds a value";
      return false;
    }
    const Kind actual = kind_of(result.error());
    if (actual == kind_) return true;
    *listener << "which holds an error of " << kind_text(actual) << ": "
              << ::testing::PrintToString(chained_text(result.error()));
    return false;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "has an error of " << kind_text(kind_);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "has a value or an error of another kind than " << kind_text(kind_);
  }

 private:
  Kind kind_;
};

template <class R>
class HasErrorText : public ::testing::MatcherInterface<R> {
 public:
  template <class M>
  explicit HasErrorText(const M& matcher)
      : matcher_(::testing::SafeMatcherCast<const std::string&>(matcher)) {}

  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (result) {
      *listener << "which holds a value";
      return false;
    }
    ::testing::StringMatchResultListener inner;
    const bool matched = matcher_.MatchAndExplain(text_of<Text::Own>(result.error()), &inner);
    if (!matched) {
      explain_error(result, listener);
      if (!inner.str().empty()) *listener << ", " << inner.str();
    }
    return matched;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "has an error whose text ";
    matcher_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "has a value or an error whose text ";
    matcher_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> matcher_;
};

}  // namespace detail

// A result that holds a value (any value; the only form for std::expected<void, E>).
inline auto HasValue() {
  return detail::ResultMatcher<detail::HasAnyValue>();
}

// A result that holds a value matching `matcher` (a matcher or a value to compare with).
template <class M>
auto HasValue(M matcher) {
  return detail::ResultMatcher<detail::HasMatchingValue, M>(std::move(matcher));
}

// A result that holds an error.
inline auto HasError() {
  return detail::ResultMatcher<detail::HasAnyError>();
}

// A result that holds an error of that kind.
template <class K>
requires std::is_enum_v<K>
auto ErrorIs(K kind) {
  return detail::ResultMatcher<detail::HasErrorOfKind, K>(kind);
}

// A result that holds an error whose own text matches `matcher` (a string matcher or a text).
template <class M>
auto ErrorText(M matcher) {
  if constexpr (std::convertible_to<const M&, std::string_view>) {
    return detail::ResultMatcher<detail::HasErrorText, std::string>(
        std::string(std::string_view(matcher)));
  } else {
    return detail::ResultMatcher<detail::HasErrorText, M>(std::move(matcher));
  }
}

}  // namespace qb::testing

// gtest does not know std::expected: without this it prints a result as raw bytes.
namespace testing::internal {
template <class T, class E>
class UniversalPrinter<std::expected<T, E>> {
 public:
  static void Print(const std::expected<T, E>& result, std::ostream* os) {
    qb::testing::detail::print_result(result, os);
  }
};
}  // namespace testing::internal
