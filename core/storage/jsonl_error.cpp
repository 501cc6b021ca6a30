/*
 * Renders the three kinds of JSONL error as text and gives the non-system I/O failures an error
 * category of their own. The texts are built by visiting the variant; message and debug both call
 * cause for I/O errors, so they carry the same underlying text.
 */
#include "core/storage/jsonl_error.h"

#include <fmt/format.h>

#include "core/platform/error.h"
#include "core/text/unicode.h"

namespace qb::storage::jsonl {
namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "jsonl-io"; }
  std::string message(int value) const override {
    // The value is a plain int that may match no enumerator; such a value falls through to the
    // text after the switch.
    switch (static_cast<IoErrc>(value)) {
      case IoErrc::invalid_utf8:
        return "stream did not contain valid UTF-8";
      case IoErrc::write_zero:
        return "failed to write whole buffer";
    }
    return "unknown jsonl io error";
  }
};

}  // namespace

const std::error_category& io_category() {
  // Error codes compare categories by address, so all of them must refer to this one object.
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(IoErrc e) {
  return {static_cast<int>(e), io_category()};
}

std::string JsonlError::cause() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The choice is made at compile time because source is an error_code here and a string in
        // the other two alternatives, so one body would not compile for all.
        if constexpr (std::is_same_v<V, Io>) {
          return platform::os_error_text(v.source);
        } else {
          return v.source;
        }
      },
      detail);
}

std::string JsonlError::message() const {
  return std::visit(
      [this](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Io>) {
          return "jsonl io error at " + text::path_display(v.path) + ": " + cause();
        } else if constexpr (std::is_same_v<V, Serialize>) {
          return "failed to serialize jsonl event: " + v.source;
        } else {
          return fmt::format("failed to parse jsonl event at {}:{}: {}", text::path_display(v.path),
                             v.line, v.source);
        }
      },
      detail);
}

std::string JsonlError::debug() const {
  return std::visit(
      [this](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Io>) {
          // Doubled braces print as single ones. The path is quoted from its native form, not from
          // the display form that message uses.
          return fmt::format("Io {{ path: {}, source: {} }}", text::debug_quote(v.path.native()),
                             text::debug_quote(cause()));
        } else if constexpr (std::is_same_v<V, Serialize>) {
          return fmt::format("Serialize({})", text::debug_quote(v.source));
        } else {
          return fmt::format("Deserialize {{ path: {}, line: {}, source: {} }}",
                             text::debug_quote(v.path.native()), v.line,
                             text::debug_quote(v.source));
        }
      },
      detail);
}

}  // namespace qb::storage::jsonl
