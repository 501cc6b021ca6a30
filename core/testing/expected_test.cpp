/*
 * Checks the std::expected matchers in two ways: whether they accept or reject a result, and what
 * text they give on a mismatch. The results cover an error class with a kind and a cause, a plain
 * string, a void value with a chained error, and a bare enum. The expected messages are exact, so
 * a change of wording in the matchers has to be made here as well.
 */
#include "core/testing/expected.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "core/errors/chain.h"
#include "core/rt/errors.h"

namespace qb::testing {
namespace {

using ::testing::DescribeMatcher;
using ::testing::Eq;
using ::testing::ExplainMatchResult;
using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StringMatchResultListener;

// An error of two kinds whose text has a cause below it.
class Refusal {
 public:
  // Order matters: messages show a kind by its number, Busy as 0 and Gone as 1.
  enum class Kind { Busy, Gone };
  Refusal(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  // Differs from message() so that the tests can tell which of the two texts a matcher used.
  std::string chained() const { return text_ + ": the owner ended"; }

 private:
  Kind kind_;
  std::string text_;
};
// Without this shape the matchers would fall back to gtest's printing of the object instead of its
// texts.
static_assert(errors::Error<Refusal>);

using Counted = std::expected<int, Refusal>;
using Texted = std::expected<int, std::string>;
using Done = std::expected<void, errors::ChainError>;

// Runs the matcher for its explanation only and drops the verdict, so it is also usable where a
// match is expected to fail.
template <class M, class R>
std::string explain(const M& matcher, const R& result) {
  StringMatchResultListener listener;
  ExplainMatchResult(matcher, result, &listener);
  return listener.str();
}

TEST(ExpectedMatchers, EachMatcherTakesWhatItNamesOfEveryResultShape) {
  const Counted seven = 7;
  const Counted busy = std::unexpected(Refusal{Refusal::Kind::Busy, "route busy"});
  const Texted text_error = std::unexpected(std::string("no such file"));
  const Done done;
  // The added context becomes the error's own text, with the first text as its cause: "write a"
  // alone, "write a: disk full" when chained.
  const Done failed = std::unexpected(errors::ChainError("disk full").with_context("write a"));

  EXPECT_THAT(seven, HasValue());
  EXPECT_THAT(seven, HasValue(7));
  EXPECT_THAT(seven, HasValue(Gt(6)));
  EXPECT_THAT(seven, Not(HasValue(8)));
  EXPECT_THAT(seven, Not(HasError()));
  // On a value the error matchers simply don't match, so their negation holds; the missing error
  // is never read.
  EXPECT_THAT(seven, Not(ErrorIs(Refusal::Kind::Busy)));
  EXPECT_THAT(seven, Not(ErrorText("route busy")));

  EXPECT_THAT(busy, HasError());
  EXPECT_THAT(busy, Not(HasValue()));
  EXPECT_THAT(busy, Not(HasValue(7)));
  EXPECT_THAT(busy, ErrorIs(Refusal::Kind::Busy));
  EXPECT_THAT(busy, Not(ErrorIs(Refusal::Kind::Gone)));
  // The error's own text, not its chain.
  EXPECT_THAT(busy, ErrorText("route busy"));
  // "owner" occurs only in the chained text, so a match here would mean that the causes had been
  // searched too.
  EXPECT_THAT(busy, Not(ErrorText(HasSubstr("owner"))));

  EXPECT_THAT(text_error, ErrorText(HasSubstr("such")));
  EXPECT_THAT(text_error, ErrorText(std::string_view("no such file")));
  EXPECT_THAT(done, HasValue());
  EXPECT_THAT(failed, HasError());
  EXPECT_THAT(failed, ErrorText("write a"));

  const std::expected<int, rt::TryError> closed = std::unexpected(rt::TryError::Closed);
  // The error is itself an enum and has no kind(), so it is compared directly.
  EXPECT_THAT(closed, ErrorIs(rt::TryError::Closed));
  EXPECT_THAT(closed, Not(ErrorIs(rt::TryError::Full)));
}

TEST(ExpectedMatchers, AMismatchShowsTheChainedErrorOrTheValue) {
  const Counted busy = std::unexpected(Refusal{Refusal::Kind::Busy, "route busy"});
  const Counted seven = 7;
  const Done failed = std::unexpected(errors::ChainError("disk full").with_context("write a"));

  EXPECT_EQ(explain(HasValue(), busy), R"(which holds the error "route busy: the owner ended")");
  EXPECT_EQ(explain(HasValue(), failed), R"(which holds the error "write a: disk full")");
  // Eq adds no explanation of its own, so nothing follows the value.
  EXPECT_EQ(explain(HasValue(Eq(8)), seven), "which holds the value 7");
  EXPECT_EQ(explain(HasError(), seven), "which holds a value 7");
  // Kind 0 is the one found, Busy, not the one asked for.
  EXPECT_EQ(explain(ErrorIs(Refusal::Kind::Gone), busy),
            R"(which holds an error of kind 0: "route busy: the owner ended")");
  EXPECT_EQ(explain(ErrorText("route gone"), busy),
            R"(which holds the error "route busy: the owner ended")");

  EXPECT_EQ(DescribeMatcher<Counted>(HasValue(Gt(6))), "has a value that is > 6");
  // A description names the wanted kind instead, here Gone.
  EXPECT_EQ(DescribeMatcher<Counted>(ErrorIs(Refusal::Kind::Gone)), "has an error of kind 1");
  EXPECT_EQ(DescribeMatcher<Counted>(ErrorText("x")), R"(has an error whose text is equal to "x")");
  // Goes through the UniversalPrinter specialisation, which gives the same form that gtest uses
  // for a result in a failure message.
  EXPECT_EQ(::testing::PrintToString(busy), R"(error "route busy: the owner ended")");
  EXPECT_EQ(::testing::PrintToString(seven), "value 7");
}

}  // namespace
}  // namespace qb::testing
