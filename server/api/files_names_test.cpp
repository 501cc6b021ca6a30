/*
 * Checks the name, URI and media type helpers with tables of inputs and expected outputs, where
 * each failure message prints the input. The cases concentrate on the edges: empty input, broken
 * escapes, multi-byte characters and the length limit. The last test needs a data directory, so it
 * points the environment at a temporary one.
 */
#include "server/api/files_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/testing/env.h"
#include "core/testing/temp_dir.h"

namespace qb::server::api::files {
namespace {

// Backslashes separate segments just like slashes, and names made only of dots or spaces fall back
// to "attachment". Punctuation such as '*' and '?' is kept.
TEST(ChatFileNames, SanitizeKeepsTheLastSegmentTrimmedAndSafe) {
  const std::string e_acute = "\xC3\xA9";
  std::string e160;
  for (int i = 0; i < 160; ++i) e160 += e_acute;
  // 204 characters long, so the limit drops the extension as well. The last case shows that dots
  // are stripped before the cut: 159 letters and the following dot make 160, and that dot stays.
  const std::string long_name = std::string(200, 'x') + ".txt";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"../../secret.txt", "secret.txt"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"..", "attachment"},
      {"   ", "attachment"},
      {"dir/", "attachment"},
      {"", "attachment"},
      {".env", "env"},
      {"report.pdf.", "report.pdf"},
      {"a:b.txt", "a_b.txt"},
      {"a\tb.txt", "a_b.txt"},
      {"a\x7f"
       "b\xC2\x85"
       "c",
       "a_b_c"},  // DEL and U+0085 are control characters
      {"\xC2\xA0 name.md \xE3\x80\x80", "name.md"},
      {"we*ird?\"<>|.txt", "we*ird?\"<>|.txt"},
      {long_name, std::string(160, 'x')},
      {e160, e160},
      {e160 + "tail", e160},
      {std::string(159, 'y') + ". .txt", std::string(159, 'y') + "."},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

// Incomplete or non-hex escapes stay as written, and '+' is not turned into a space. "%25%41"
// gives "%A", which shows that decoded output is not decoded again.
TEST(ChatFileNames, PercentDecodeOnlyWholeEscapesIntoUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a%20b", "a b"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%FF", "%FF"},
      {"a+b", "a+b"},
      {"%4", "%4"},
      {"%e2%82%AC", "\xE2\x82\xAC"},
      {"%25%41", "%A"},
      {"x%2", "x%2"},
      {"%C3%A9%FF", "%C3%A9%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// The "%41" and "%zz" parts would tell if '%' were left unescaped: the first would come back as
// "A". The check for '#' and '?' matters because file_name_from_uri cuts there.
TEST(ChatFileNames, EncodedPathsDecodeBackWhateverTheirCharacters) {
  const std::string paths[] = {"/tmp/a%41b#c?d.txt", "/tmp/100% done.md", "/tmp/plain name.png",
                               "/tmp/\xC3\xA9t\xC3\xA9/x%zz"};
  for (const auto& p : paths) {
    const std::string encoded = percent_encode_uri_path(p);
    EXPECT_EQ(encoded.find_first_of("#?"), std::string::npos) << encoded;
    EXPECT_EQ(percent_decode(encoded), p);
  }
}

// "download" means that no segment was found, while "attachment" means that one was found but
// sanitising left nothing of it, as with "..". A URI without a path yields its host.
TEST(ChatFileNames, NameFromUri) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"https://example.com/dir/My%20File.PDF?x=1#frag", "My File.PDF"},
      {"file:///C:/a/b/", "b"},
      {"/", "download"},
      {"", "download"},
      {"https://example.com", "example.com"},
      {"file://C:\\Users\\u\\photo.png", "photo.png"},
      {"https://h/x/..", "attachment"},
      {"https://h/a%2Fb", "b"},
      {"https://h/a#b/c", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_from_uri(c.in), c.out) << c.in;
}

TEST(ChatFileNames, MediaTypesNormaliseAndGenericOnesAreRecognised) {
  EXPECT_EQ(normalize_mime("Text/HTML; charset=UTF-8"), "text/html");
  EXPECT_EQ(normalize_mime("  ;x"), "");
  EXPECT_EQ(normalize_mime("\xC2\xA0Image/PNG "), "image/png");
  EXPECT_TRUE(is_generic_mime(" Application/Octet-Stream; q=1"));
  EXPECT_TRUE(is_generic_mime("binary/octet-stream"));
  EXPECT_FALSE(is_generic_mime("application/octet-streams"));
  EXPECT_FALSE(is_generic_mime(""));
}

// ".gitignore" has its dot at the front, so the text after it is the key, the same one a dotless
// "gitignore" would give.
TEST(ChatFileNames, GuessByExtensionOrWholeName) {
  struct Case {
    std::string name;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"Photo.JPG", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},
      {"Makefile", "text/plain; charset=utf-8"},
      {"styles.scss", "text/plain; charset=utf-8"},
      {"styles.css", "text/css; charset=utf-8"},
      {"notes.md", "text/markdown; charset=utf-8"},
      {"slides.key", "application/vnd.apple.keynote"},
      {"song.mp3", "audio/mpeg"},
      {"trailing.", std::nullopt},
      {"data.bin", std::nullopt},
      {"png", "image/png"},
      {".gitignore", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_content_type(c.name), c.type) << c.name;
}

// audio/mpeg and video/mp4 can be guessed from a name and are still refused here.
TEST(ChatFileNames, UploadAllowList) {
  struct Case {
    std::string type;
    bool allowed;
  };
  const Case cases[] = {
      {"Image/PNG; q=1", true},
      {"text/x-whatever", true},
      {"application/x-rar-compressed", true},
      {"APPLICATION/PDF", true},
      {"audio/mpeg", false},
      {"video/mp4", false},
      {"application/octet-stream", false},
      {"multipart/form-data; boundary=x", false},
      {"", false},
      {"image", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_upload_type(c.type), c.allowed) << c.type;
}

TEST(ChatFileNames, UploadCacheLiesInTheDataDirectory) {
  // Declared before env, which takes its path, and therefore destroyed after it.
  testing::TempDir data{"chat-names"};
  testing::ScopedEnv env{"QUILLBAY_DATA_DIR", data.path().string()};
  EXPECT_EQ(upload_cache_dir(), data.path() / ".cache" / "web-uploads");
  EXPECT_FALSE(std::filesystem::exists(upload_cache_dir()));
}

}  // namespace
}  // namespace qb::server::api::files
