#pragma once

// Base64 of RFC 4648 with the standard alphabet ("A-Z a-z 0-9 + /") and canonical padding.

#include <optional>
#include <string>
#include <string_view>

namespace qb::text {

// The Base64 text of `bytes`, padded with '=' to a multiple of four characters.
std::string encode_base64(std::string_view bytes);

// The bytes of `encoded`: its length a multiple of four, '=' only as the last one or two
// characters, no other character outside the alphabet (white space included) and the unused
// bits of the last group zero. None for anything else.
std::optional<std::string> decode_base64(std::string_view encoded);

}  // namespace qb::text
