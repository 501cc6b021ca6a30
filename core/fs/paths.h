#pragma once

// Lexical path comparison, without the file system.

#include <string_view>

namespace qb::fs::paths {

// Whether the two paths have the same components: prefix (a drive such as "C:" or a share such
// as "\\server\share"), root, then each name in order. "/" and "\" and runs of them count
// alike, a "." is dropped unless it begins a relative path, and a trailing separator is
// ignored. Letter case of names counts and ".." stays a component of its own.
bool same_path(std::string_view a, std::string_view b);

// Whether `path` is `base` or lies below it, by the same components ("/a/bc" is not within
// "/a/b"; ".." is not resolved). An empty base holds nothing.
bool within(std::string_view path, std::string_view base);

}  // namespace qb::fs::paths
