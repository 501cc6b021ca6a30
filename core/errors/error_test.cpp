// The shape is checked at compile time: this file fails to build when the concept accepts a
// drifted error type or refuses a conforming one.

#include "core/errors/error.h"

#include <string>
#include <string_view>

namespace qb::errors {
namespace {

// One text, no kinds.
struct Plain {
  std::string message() const { return "plain"; }
  std::string chained() const { return message(); }
};

// A reference and a view are texts as well as a string.
struct Views {
  std::string context = "context";
  const std::string& message() const { return context; }
  std::string_view chained() const { return "context: cause"; }
};

struct Kinded {
  enum class Kind { A, B };
  Kind kind() const { return Kind::B; }
  std::string message() const { return "kinded"; }
  std::string chained() const { return message(); }
};

// The old spellings: a display() accessor, a public `message` field.
struct Display {
  std::string display() const { return "display"; }
  std::string chained() const { return display(); }
};
struct MessageField {
  std::string message;
  std::string chained() const { return message; }
};
struct NoChain {
  std::string message() const { return "no chain"; }
};
// Kinds without the accessor, or with an accessor of another type.
struct KindField {
  enum class Kind { A, B };
  Kind kind = Kind::A;
  std::string message() const { return "kind field"; }
  std::string chained() const { return message(); }
};
struct KindAsInt {
  enum class Kind { A, B };
  int kind() const { return 0; }
  std::string message() const { return "kind as int"; }
  std::string chained() const { return message(); }
};
// A text accessor that gives no text.
struct NumberMessage {
  int message() const { return 1; }
  int chained() const { return 1; }
};
// An accessor that only a mutable error offers.
struct MutableOnly {
  std::string message() { return "mutable"; }
  std::string chained() { return message(); }
};

static_assert(Error<Plain>);
static_assert(Error<Views>);
static_assert(Error<Kinded>);
static_assert(!Error<Display>);
static_assert(!Error<MessageField>);
static_assert(!Error<NoChain>);
static_assert(!Error<KindField>);
static_assert(!Error<KindAsInt>);
static_assert(!Error<NumberMessage>);
static_assert(!Error<MutableOnly>);

}  // namespace
}  // namespace qb::errors
