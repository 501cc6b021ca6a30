#include "core/text/case.h"

#include <gtest/gtest.h>

namespace qb::text {
namespace {

TEST(TextCase, LowerCasesByTheFullUnicodeRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"ChatGPT Codex", "chatgpt codex"},
      {"\xC3\x84PFEL", "\xC3\xA4pfel"},                          // Ä
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xcf\x82"},  // final sigma by context
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ becomes two characters
      {"\xE2\x84\xAA", "k"},                                     // KELVIN SIGN
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // ill-formed byte replaced
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower_unicode(in), out) << in;
}

}  // namespace
}  // namespace qb::text
