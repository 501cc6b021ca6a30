#pragma once

// application/x-www-form-urlencoded text: the bodies of form posts and the queries of URLs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::http {

// Name/value pairs in the order given or read; a name may repeat.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Letters, digits and "*", "-", ".", "_" stay; a space becomes "+"; every other byte becomes "%"
// and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

// RFC 3986 percent-encoding: letters, digits and "-", ".", "_", "~" stay; every other byte
// (a space too) becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// Each pair as name=value, both encoded with form_urlencode, joined by "&".
std::string form_encode(const FormPairs& pairs);

// Reads name=value pairs separated by "&": "+" is a space, %XX escapes are decoded (a "%"
// without two hexadecimal digits stays as it is), and the decoded bytes are read as UTF-8 with
// ill-formed sequences replaced by U+FFFD. Empty pieces are skipped; a piece without "=" is a
// name with an empty value.
FormPairs form_decode(std::string_view text);

// The value of the first pair named `name`.
const std::string* form_value(const FormPairs& pairs, std::string_view name);

}  // namespace qb::http
