#pragma once

// Whole-file reads and writes for tests.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace qb::testing {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The file's lines without their line feeds; none when it cannot be read.
std::vector<std::string> read_lines(const std::filesystem::path& path);

// Every line of a JSON Lines file, parsed; throws on a line that is not JSON (an empty one too).
std::vector<json::Json> read_json_lines(const std::filesystem::path& path);

// The permission bits (07777) of the file or folder; fails the test when it cannot be looked at.
mode_t mode_of(const std::filesystem::path& path);

// Replaces the file's content with `content`, creating missing parent folders first.
void write_file(const std::filesystem::path& path, std::string_view content);

// Writes a "#!/bin/sh" script running `body` (ended by a line feed) and makes it executable by
// its owner and group.
void write_script(const std::filesystem::path& path, std::string_view body);

}  // namespace qb::testing
