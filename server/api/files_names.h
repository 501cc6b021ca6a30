#pragma once

// The pure helpers of the chat file endpoints: where the upload cache lies, safe file names from
// client names and URIs, percent-decoding, media type normalisation and the content type guessed
// from a file name. None touches the disk or fails. Names are counted and cut in Unicode scalar
// values; every trim uses the Unicode White_Space set.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb::server::api::files {

// <data dir>/.cache/web-uploads (not created).
std::filesystem::path upload_cache_dir();

// The part after the last '/' or '\', trimmed, without leading and trailing dots, cut to 160
// characters with control characters, '/', ':' and '\' made '_'; "attachment" when empty.
std::string sanitize_file_name(std::string_view name);

// %XX escapes decoded ('+' kept); the input unchanged when the result is not UTF-8.
std::string percent_decode(std::string_view text);

// Every byte that percent_decode would read differently, or that cuts a URI ('%', '#', '?'),
// and every control byte written as %XX; the rest kept as it is.
std::string percent_encode_uri_path(std::string_view text);

// The sanitized last non-empty segment of the URI (before '#' or '?', percent-decoded);
// "download" when there is none.
std::string file_name_from_uri(std::string_view uri);

// The media type before any ';', trimmed, ASCII letters lower-cased; may be empty.
std::string normalize_mime(std::string_view text);

// "application/octet-stream" or "binary/octet-stream" once normalised.
bool is_generic_mime(std::string_view text);

// The content type of the name's extension (or of the whole name without a dot), if known.
std::optional<std::string> guess_content_type(std::string_view name);

// The upload allow-list: images, texts and the listed document, data and archive types.
bool is_allowed_upload_type(std::string_view content_type);

// Every byte visible ASCII (0x20 to 0x7E) or a tab.
bool is_visible_ascii_header(std::string_view value);

}  // namespace qb::server::api::files
