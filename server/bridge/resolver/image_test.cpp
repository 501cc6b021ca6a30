/*
 * Checks how image parts become bytes and a media type, from the innermost step outwards:
 * DecodedImage::make, then decode_base64_image, then decode_image_part, which also drives the data
 * URL parsing. Each table holds the expected value or none, and the loop takes the success or the
 * failure branch by that. Messages are compared exactly except for base64 failures, where only the
 * fixed beginning is checked because the reason varies with the input.
 */
#include "server/bridge/resolver/image.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qb::server::bridge::resolver {
namespace {

using Opt = std::optional<std::string>;

// The two rows without data show the order of the checks: application/pdf fails on its type
// although its data is empty too, and image/png fails on the data. Only the prefix is tested, so
// "image/" with nothing after the slash passes while "IMAGE" without a slash does not.
TEST(DecodedImageMake, MediaTypeCheckedBeforeTheData) {
  struct Case {
    const char* data;
    const char* media_type;
    std::optional<std::string> type;  // the kept media type, or none when it fails
    const char* message;
  };
  const std::vector<Case> cases = {
      {"x", " Image/PNG ", "image/png", ""},
      {"x", "image/", "image/", ""},
      {"", "application/pdf", std::nullopt, "unsupported image media type 'application/pdf'"},
      {"x", " IMAGE", std::nullopt, "unsupported image media type 'image'"},
      {"", "image/png", std::nullopt, "image data is empty"},
  };
  for (const auto& c : cases) {
    const auto image = DecodedImage::make(c.data, c.media_type);
    if (c.type) {
      ASSERT_TRUE(image.has_value()) << c.media_type;
      EXPECT_EQ(image->media_type, *c.type);
      EXPECT_EQ(image->data, c.data);
    } else {
      ASSERT_FALSE(image.has_value()) << c.media_type;
      // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
      // inside the braces.
      EXPECT_EQ(image.error(), (ImageResolverError{422, c.message}));
    }
  }
}

TEST(DecodeBase64Image, CanonicalWithOrWithoutPadding) {
  struct Case {
    const char* text;
    // None means the text must be refused. An empty text decodes to an empty string here; turning
    // that into an error is left to DecodedImage::make.
    std::optional<std::string> bytes;
  };
  // In "QQ==" two symbols hold twelve bits, of which eight form the byte. Q is 010000, so its last
  // four bits are zero; R is 010001 and sets one of them, which is why "QR" fails with and without
  // padding. Trimming reaches only the ends, so the line feed inside "QU\nJD" is an invalid
  // symbol.
  const std::vector<Case> cases = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QUI", "AB"},       // padding left out
      {" \tQQ==\n", "A"},  // white space at the ends is trimmed
      {"QQ", "A"},
      {"QR==", std::nullopt},  // unused bits set
      {"QR", std::nullopt},
      {"QUI==", std::nullopt},
      {"QU=I", std::nullopt},
      {"Q", std::nullopt},
      {"QU\nJD", std::nullopt},  // a line break inside
      {"-_-_", std::nullopt},    // the URL-safe alphabet
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto bytes = decode_base64_image(c.text);
    if (c.bytes) {
      ASSERT_TRUE(bytes.has_value()) << c.text;
      EXPECT_EQ(*bytes, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(bytes.has_value()) << c.text;
      EXPECT_EQ(bytes.error().status, 422);
      EXPECT_TRUE(bytes.error().message.starts_with("image data is not valid base64: "))
          << bytes.error().message;
    }
  }
}

// Covers which source wins, which media type applies and which message each failure gives. In the
// first row the URL's gif type and "ABC" win over both the part's webp and the "AB" in `data`.
TEST(DecodeImagePart, SourcesAndTheirFailures) {
  struct Case {
    const char* name;
    Opt media_type;
    Opt url;
    Opt data;
    // None when the row must fail. On success the bytes and the media type are compared together
    // through DecodedImage's `==`.
    std::optional<DecodedImage> image;
    // Null stands for a base64 failure, of which only the beginning of the message is checked.
    // Successful rows leave it empty and it is not read.
    const char* message;
  };
  // `Opt{}` is an absent field, while "" is a present but empty one; the row about the empty part
  // type depends on that difference. In the last row the payload decodes to zero bytes without
  // error, and the refusal comes from DecodedImage::make.
  const std::vector<Case> cases = {
      {"data URL in url wins over data", "image/webp", "data:image/gif;base64,QUJD",
       "QUI=", DecodedImage{"ABC", "image/gif"}, ""},
      {"remote url and data: data is used", "image/jpeg", "https://example.test/a.png", "QUJD",
       DecodedImage{"ABC", "image/jpeg"}, ""},
      {"remote url alone is never fetched", Opt{}, "https://example.test/a.png", Opt{},
       std::nullopt, "image resolver does not fetch remote image URLs; send image data instead"},
      {"nothing at all", "image/png", Opt{}, Opt{}, std::nullopt,
       "image input does not contain image data"},
      {"data URL in the data field", Opt{}, Opt{}, "data:image/jpeg;base64,QUJD",
       DecodedImage{"ABC", "image/jpeg"}, ""},
      {"capital DATA: in data is base64 and fails", Opt{}, Opt{}, "DATA:image/png;base64,QUJD",
       std::nullopt, nullptr},
      {"capital DATA: in url counts as remote", Opt{}, "DATA:image/png;base64,QUJD", Opt{},
       std::nullopt, "image resolver does not fetch remote image URLs; send image data instead"},
      {"marker in capitals", Opt{}, "data:image/png;BASE64,QUJD", Opt{},
       DecodedImage{"ABC", "image/png"}, ""},
      {"marker after other parameters", Opt{}, "data:image/png;name=a.png;base64,QUJD", Opt{},
       DecodedImage{"ABC", "image/png"}, ""},
      {"no base64 marker", Opt{}, "data:image/png,QUJD", Opt{}, std::nullopt,
       "image data URL must use base64 encoding"},
      {"marker after the comma only", Opt{}, "data:image/png,;base64,QUJD", Opt{}, std::nullopt,
       "image data URL must use base64 encoding"},
      {"no comma", Opt{}, "data:image/png;base64", Opt{}, std::nullopt,
       "image data URL is malformed"},
      {"empty type takes the part's", "image/webp", "data:;base64,QUJD", Opt{},
       DecodedImage{"ABC", "image/webp"}, ""},
      {"empty type and none on the part", Opt{}, "data:;base64,QUJD", Opt{},
       DecodedImage{"ABC", "image/png"}, ""},
      {"an empty part type is no fallback to png", "", "data:;base64,QUJD", Opt{}, std::nullopt,
       "unsupported image media type ''"},
      {"base64 without media type", Opt{}, Opt{}, "QUJD", DecodedImage{"ABC", "image/png"}, ""},
      {"not an image type", "text/plain", Opt{}, "QUJD", std::nullopt,
       "unsupported image media type 'text/plain'"},
      {"data URL of another type", Opt{}, "data:application/pdf;base64,QUJD", Opt{}, std::nullopt,
       "unsupported image media type 'application/pdf'"},
      {"empty payload", Opt{}, "data:image/png;base64,", Opt{}, std::nullopt,
       "image data is empty"},
  };
  for (const auto& c : cases) {
    const auto image = decode_image_part(c.media_type, c.url, c.data);
    if (c.image) {
      // googletest evaluates the streamed text only when the assertion fails, so `error()` is not
      // called on an image that decoded.
      ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message;
      EXPECT_EQ(*image, *c.image) << c.name;
    } else {
      ASSERT_FALSE(image.has_value()) << c.name;
      EXPECT_EQ(image.error().status, 422) << c.name;
      if (c.message) {
        EXPECT_EQ(image.error().message, c.message) << c.name;
      } else {
        EXPECT_TRUE(image.error().message.starts_with("image data is not valid base64: "))
            << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace qb::server::bridge::resolver
