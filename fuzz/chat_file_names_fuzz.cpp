// Chat file names and URIs from clients: sanitising, percent-decoding and the name taken from a
// URI never fail and always give a usable file name; an encoded path always decodes back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text/unicode.h"
#include "fuzz/fuzz_support.h"
#include "server/api/files_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::server::api::files;
  const std::string text(qb::fuzz::as_text(data, size));
  const std::string name = sanitize_file_name(text);
  const std::string from_uri = file_name_from_uri(text);
  for (const std::string& n : {name, from_uri}) {
    qb::fuzz::check(!n.empty() && n.find_first_of("/\\:") == std::string::npos && n != "..",
                    "a file name without separators");
  }
  qb::fuzz::check(
      !qb::text::is_valid_utf8(text) || percent_decode(percent_encode_uri_path(text)) == text,
      "an encoded path decodes back");
  (void)guess_content_type(text);
  (void)is_allowed_upload_type(text);
  (void)normalize_mime(text);
  return 0;
}
