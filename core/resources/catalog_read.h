#pragma once

// Reading of the catalogs compiled into the program. A catalog is part of the build, so a text
// that does not read is a defect of the build, caught by the test that reads every embedded
// catalog (catalog_read_test.cpp). At run time the lazily loaded catalogs report such a defect,
// "Failed to parse <file>: <reader error>", in the log and on standard error and go on with an
// empty catalog.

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
                           value.error().message());
  }
  return std::move(*value);
}

// Reports `message` on standard error and in the log.
void catalog_defect(std::string_view message);

// The embedded file `file_name` read as a T; "Failed to parse <file_name>: no such file" when
// the program holds no such file.
template <class T>
std::expected<T, std::string> read_embedded_catalog(std::string_view file_name) {
  auto text = embedded_file(file_name);
  if (!text) return std::unexpected("Failed to parse " + std::string(file_name) + ": no such file");
  return read_catalog<T>(file_name, *text);
}

// read_embedded_catalog, or an empty T once catalog_defect has reported why it failed.
template <class T>
T load_embedded_catalog(std::string_view file_name) {
  auto value = read_embedded_catalog<T>(file_name);
  if (!value) {
    catalog_defect(value.error());
    return T{};
  }
  return std::move(*value);
}

}  // namespace qb::resources
