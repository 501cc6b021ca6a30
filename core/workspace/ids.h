#pragma once
// Identifiers of workspaces, threads and the agents of a multi-agent turn. Each wraps one text;
// the three types are distinct so one cannot stand in for another. Equality and order are
// byte-wise on the text. display() is the bare text, debug() the type name with the quoted text.
// On the wire each is a plain JSON string; any string reads.

#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/json/record.h"
#include "core/text/unicode.h"

namespace qb::workspace {

namespace detail {
// The random bytes come from platform::secure_random_bytes. Should that source fail, the program
// stops (with the OS error on standard error) rather than make an identifier from unfilled bytes:
// identifiers are made in constructors of ids and events that cannot fail.
//
// 32 lower-case hexadecimal digits of a new random version-4 UUID.
std::string uuid_v4_simple();
// The same UUID form with hyphens: 8-4-4-4-12 digits, 36 characters.
std::string uuid_v4_hyphenated();
}  // namespace detail

template <class Tag>
class Identifier {
 public:
  Identifier() = default;
  explicit Identifier(std::string text) : text_(std::move(text)) {}

  // A new random identifier in the type's own form.
  static Identifier create() requires requires { Tag::make(); }
  { return Identifier(Tag::make()); }

  const std::string& as_str() const { return text_; }
  const std::string& display() const { return text_; }
  std::string debug() const {
    return std::string(Tag::name) + "(" + text::debug_quote(text_) + ")";
  }

  friend bool operator==(const Identifier&, const Identifier&) = default;
  friend std::strong_ordering operator<=>(const Identifier& a, const Identifier& b) {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  template <class>
  friend struct qb::json::Describe;
  std::string text_;
};

struct WorkspaceIdTag {
  static constexpr std::string_view name = "WorkspaceId";
  static std::string make() { return "ws_" + detail::uuid_v4_simple(); }
};
struct WorkspaceThreadIdTag {
  static constexpr std::string_view name = "WorkspaceThreadId";
  static std::string make() { return "wt_" + detail::uuid_v4_simple(); }
};
struct ThreadAgentIdTag {
  static constexpr std::string_view name = "ThreadAgentId";
  static std::string make() { return detail::uuid_v4_hyphenated(); }
};

using WorkspaceId = Identifier<WorkspaceIdTag>;
using WorkspaceThreadId = Identifier<WorkspaceThreadIdTag>;
using ThreadAgentId = Identifier<ThreadAgentIdTag>;

// The fixed id of the general workspace, "general".
inline WorkspaceId general_workspace_id() {
  return WorkspaceId("general");
}

}  // namespace qb::workspace

template <class Tag>
struct qb::json::Describe<qb::workspace::Identifier<Tag>> {
  static constexpr auto inner = &qb::workspace::Identifier<Tag>::text_;
};

template <class Tag>
struct std::hash<qb::workspace::Identifier<Tag>> {
  std::size_t operator()(const qb::workspace::Identifier<Tag>& id) const noexcept {
    return std::hash<std::string>{}(id.as_str());
  }
};

// Formats as the display form (the bare text).
template <class Tag>
struct fmt::formatter<qb::workspace::Identifier<Tag>> : fmt::formatter<std::string_view> {
  auto format(const qb::workspace::Identifier<Tag>& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.as_str(), ctx);
  }
};
