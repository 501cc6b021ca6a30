#pragma once
// The error of the JSONL logs: an I/O failure on a path, a record that could not be written as
// JSON, or a line that could not be read back (with its line number, counted from 1).

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "core/errors/error.h"

namespace qb::storage::jsonl {

// I/O failures that are not operating-system errors.
enum class IoErrc {
  invalid_utf8 = 1,  // a line is not valid UTF-8
  write_zero,        // a write accepted no bytes at all
};
const std::error_category& io_category();
std::error_code make_error_code(IoErrc e);

struct JsonlError {
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  struct Serialize {
    std::string source;  // the JSON writer's error
  };
  struct Deserialize {
    std::filesystem::path path;
    std::uint64_t line = 0;
    std::string source;  // the JSON reader's error
  };

  enum class Kind { Io, Serialize, Deserialize };  // the alternatives of `detail`, in order

  std::variant<Io, Serialize, Deserialize> detail;

  Kind kind() const { return static_cast<Kind>(detail.index()); }
  // "jsonl io error at <path>: <cause>", "failed to serialize jsonl event: <cause>" or
  // "failed to parse jsonl event at <path>:<line>: <cause>".
  std::string message() const;
  // The message already ends with the cause's text.
  std::string chained() const { return message(); }
  // The text of the underlying error (the next link of the cause chain).
  std::string cause() const;
  // The variant's name with its fields, e.g. Deserialize { path: "/a", line: 3, source: "..." }.
  std::string debug() const;
};
static_assert(errors::Error<JsonlError>);

}  // namespace qb::storage::jsonl

template <>
struct std::is_error_code_enum<qb::storage::jsonl::IoErrc> : std::true_type {};
