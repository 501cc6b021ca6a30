#pragma once

// Lexical path comparison, without the file system.

#include <string_view>

namespace qb::fs::paths {

// Whether the two paths have the same components: prefix (a drive such as "C:" or a share such
// as "\\server\share"), root, then each name in order. "/" and "\" and runs of them count
// alike, a "." is dropped unless it begins a relative path, and a trailing separator is
// ignored. Letter case of names counts and ".." stays a component of its own.
bool same_path(std::string_view a, std::string_view b);

}  // namespace qb::fs::paths
