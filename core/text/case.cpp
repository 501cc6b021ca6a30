/*
 * Lower-cases text by repairing its UTF-8, converting to ICU's UTF-16 string and back. The root
 * locale keeps the result independent of the user's language settings.
 */
#include "core/text/case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text/unicode.h"

namespace qb::text {

std::string to_lower_unicode(std::string_view text) {
  const std::string valid = to_utf8_lossy(text);
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace qb::text
