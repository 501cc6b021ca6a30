#pragma once

// JSON files that another program (or an earlier run) keeps: read whole into a record, a missing
// file standing for the record's default value.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/errors/chain.h"
#include "core/fs/read.h"
#include "core/json/record.h"
#include "core/platform/error.h"
#include "core/text/unicode.h"

namespace qb::fs {

// The record read from the file at `path`, or `missing` when the file (or a folder of its path)
// does not exist. Errors: "read JSON file <path>" (cannot be read, a folder, not UTF-8) and
// "parse JSON file <path>" (not one JSON value of the record's form: an empty file included),
// each with the underlying error as its cause. Reads once, never writes.
template <class T>
std::expected<T, errors::ChainError> read_json_file(const std::filesystem::path& path,
                                                    T missing = T{}) {
  const std::string shown = text::path_display(path);
  auto bytes = read_file(path);
  if (!bytes) {
    const std::error_code code = bytes.error().cause;
    if (code == std::errc::no_such_file_or_directory) return missing;
    return std::unexpected(errors::ChainError(platform::os_error_text(code), code)
                               .with_context("read JSON file " + shown));
  }
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected(
        errors::ChainError("stream did not contain valid UTF-8",
                           std::make_error_code(std::errc::illegal_byte_sequence))
            .with_context("read JSON file " + shown));
  }
  auto read = json::read_record<T>(*bytes);
  if (!read) {
    return std::unexpected(
        errors::ChainError(read.error().text).with_context("parse JSON file " + shown));
  }
  return std::move(*read);
}

}  // namespace qb::fs
