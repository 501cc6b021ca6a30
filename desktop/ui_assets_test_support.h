#pragma once

// Two small files with their brotli streams (made by node's zlib), for the tests and the fuzz
// program of the UI's asset table.

#include <string_view>

namespace qb::desktop::ui::testing {

using namespace std::literals;

inline constexpr auto kIndexText = "<!doctype html><title>Quillbay</title>"sv;
inline constexpr auto kIndexBrotli =
    "\x1b\x25\x00\xf8\x1d\xa9\x53\x9f\x3b\x5e\xbf\x44\xa5\xd5\x29\xb6\xbc\xe6\x09\x13\x63\x93\x85"
    "\x08\x43\x50\x0e\x80\x81\x0a\x95\xc7\x73\x06"sv;
inline constexpr auto kScriptText = "console.log(\"app\");\n"sv;
inline constexpr auto kScriptBrotli =
    "\x8b\x09\x80\x63\x6f\x6e\x73\x6f\x6c\x65\x2e\x6c\x6f\x67\x28\x22\x61\x70\x70\x22\x29\x3b\x0a"
    "\x03"sv;

}  // namespace qb::desktop::ui::testing
