#pragma once

// Reading of the catalogs compiled into the program. A catalog is part of the build, so a text
// that does not read is a defect of the build: the lazily loaded catalogs abort the process with
// "Failed to parse <file>: <reader error>" instead of running on without it.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/record.h"
#include "core/resources/embedded.h"

namespace qb::resources {

// `text` read as a T by the strict record rules; the error is
// "Failed to parse <file_name>: <reader error>".
template <class T>
std::expected<T, std::string> read_catalog(std::string_view file_name, std::string_view text) {
  auto value = json::read_record<T>(text);
  if (!value) {
    return std::unexpected("Failed to parse " + std::string(file_name) + ": " +
                           value.error().message);
  }
  return std::move(*value);
}

// Reports `message` on standard error and in the log, then aborts the process.
[[noreturn]] void catalog_defect(std::string_view message);

// The embedded file `file_name` read as a T; aborts through catalog_defect when it is missing or
// does not read.
template <class T>
T load_embedded_catalog(std::string_view file_name) {
  auto text = embedded_file(file_name);
  if (!text) catalog_defect("Failed to parse " + std::string(file_name) + ": no such file");
  auto value = read_catalog<T>(file_name, *text);
  if (!value) catalog_defect(value.error());
  return std::move(*value);
}

}  // namespace qb::resources
